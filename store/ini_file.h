// A small INI document kept in memory line by line, so that a save changes only the values it
// writes: unknown keys, comments, blank lines, junk lines and their order survive.
// Sections and keys match without regard to case (ASCII); bytes are kept as they are (the
// settings file is in the system's 8-bit code page).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

class TIniFile {
public:
    TIniFile() = default;

    // Replaces the document by the text: tolerates a UTF-8 BOM, CR LF, LF or CR line ends, and
    // lines that are neither section headers nor key=value (kept, ignored).
    void LoadFromText(std::string_view text);
    // Replaces the document by the file's content. A missing file gives an empty document and
    // true; a file that exists but cannot be read gives an empty document, false and a reason.
    bool LoadFromFile(const std::string& fileName, std::string* error = nullptr);

    // The document with CR LF line ends (a BOM read in is written again).
    std::string ToText() const;
    // Writes a temporary file beside the target and renames it over the target, so a failed
    // save never leaves a half-written file. The target keeps its permission bits.
    bool SaveToFile(const std::string& fileName, std::string* error = nullptr) const;

    // The value of the first matching key in the first matching section, trimmed.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    bool HasSection(std::string_view section) const;

    // Changes the value in place, or adds the key after the last key of the section, or adds the
    // section at the end. Line breaks in the value would end the line early and turn the rest
    // into another key, so they become blanks; NUL bytes are dropped.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    // Section names in file order (a name repeated in the file is listed each time).
    std::vector<std::string> Sections() const;
    // Key names of the first matching section, in file order.
    std::vector<std::string> Keys(std::string_view section) const;

private:
    struct TLine {
        std::string text; // as read, or as written for keys we changed
        std::string key;  // empty for lines that are not key=value
        std::string value;
    };
    struct TSection {
        std::string name;
        std::optional<std::string> header; // none for the lines before the first header
        std::vector<TLine> lines;
    };

    const TSection* FindSection(std::string_view name) const;
    TSection* FindSection(std::string_view name);

    std::vector<TSection> fSections;
    bool fBom = false;
};

} // namespace nuvar
