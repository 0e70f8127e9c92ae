// Reading and writing the store's text files: CR LF line ends, bytes as they are (all our texts
// are ASCII). Every failure throws EStoreError naming the path, so no write fails silently.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

struct EStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every line followed by CR LF, as the data files and logs are laid out.
std::string JoinLinesCrLf(const std::vector<std::string>& lines);

// Lines split at LF with a trailing CR dropped; a final line break adds no empty line.
// False when the file does not exist; throws when it exists but cannot be read.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines);

// The writes below are whole or absent (core/whole_file.h): a failed write leaves nothing under
// the name, or the previous content.

// Creates a new file; false (and nothing written) when a file of that name already exists, so
// a name taken meanwhile is never overwritten.
bool WriteNewTextFile(const std::string& path, std::string_view content);

// Replaces the file's content as a whole, keeping the file's mode.
void ReplaceTextFile(const std::string& path, std::string_view content);

} // namespace nuvar
