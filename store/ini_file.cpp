/*
 * Splits settings text into sections of raw lines and rebuilds the text from those same lines, so
 * a save reproduces every untouched line byte for byte. Each line keeps its text as read, plus a
 * trimmed key and value when it is a key=value line. LoadFromFile reads the file under a size
 * limit and hands the bytes to LoadFromText. Lookups and writes go through FindSection, which
 * returns the first section whose header matches without regard to case. WriteString changes only
 * the text of the matching line, or inserts a new line or section. After a load, the first entry
 * of fSections holds the lines before any header and has no header itself.
 */
#include "store/ini_file.h"

#include "core/text.h"
#include "core/whole_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace nuvar {

namespace {

// A settings file is a few kilobytes; anything far larger is not ours and is not read whole.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trims only spaces and tabs from both ends, so "\t key \t" gives "key".
std::string_view TrimSpaceTab(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Keeps a written value on its own line.
std::string OneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // So "a\r\nb" gives "a  b": CR and LF each turn into a blank of their own.
        if (c == '\0') continue;
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

// Builds e.g. "cannot open <fileName>: " followed by the system's text for err.
std::string ErrnoText(const std::string& what, const std::string& fileName, int err) {
    return what + " " + fileName + ": " + std::strerror(err);
}

} // namespace

void TIniFile::LoadFromText(std::string_view text) {
    fSections.clear();
    fBom = text.starts_with(kBom);
    if (fBom) text.remove_prefix(kBom.size());

    // The headerless section comes first so that lines before any header have a place; FindSection
    // skips it because it has no header.
    fSections.push_back(TSection{});
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end;
        if (pos < text.size()) {
            // A CR directly followed by LF is one line end, and a lone CR or LF is one each, so
            // "a\r\n\nb" gives the lines "a", "" and "b". A final line end adds no empty line.
            pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
        }

        std::string_view t = TrimSpaceTab(raw);
        // A line that starts with "[" but has no "]" falls through and is kept as an ordinary
        // line.
        if (t.starts_with('[')) {
            if (size_t close = t.find(']'); close != std::string_view::npos) {
                TSection s;
                s.name = std::string(TrimSpaceTab(t.substr(1, close - 1)));
                // The header keeps its untrimmed text so ToText writes it back unchanged, while
                // the name is trimmed inside the brackets, so "[ Main ]" is found as "Main".
                s.header = std::string(raw);
                fSections.push_back(std::move(s));
                continue;
            }
        }
        TLine line{std::string(raw), {}, {}};
        // Blank lines, comment lines, lines without "=" and lines with an empty key keep an empty
        // key, and Value, Keys and WriteString pass over them.
        if (!t.empty() && t.front() != ';' && t.front() != '#') {
            if (size_t eq = t.find('='); eq != std::string_view::npos) {
                // Only the first "=" splits the line, so "  Port = a=b " gives key "Port" and
                // value "a=b".
                std::string_view key = TrimSpaceTab(t.substr(0, eq));
                if (!key.empty()) {
                    line.key = std::string(key);
                    line.value = std::string(TrimSpaceTab(t.substr(eq + 1)));
                }
            }
        }
        fSections.back().lines.push_back(std::move(line));
    }
}

bool TIniFile::LoadFromFile(const std::string& fileName, std::string* error) {
    // The document is emptied first, so every failure below leaves it empty, and a missing file
    // returns true with that empty document.
    LoadFromText({});
    // O_NONBLOCK: a FIFO given by mistake must not hang the open.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        if (error) *error = ErrnoText("cannot open", fileName, errno);
        return false;
    }
    struct stat st {};
    std::string content;
    bool ok = ::fstat(fd, &st) == 0;
    // The size limit is checked against fstat's size and again as the bytes arrive, so reading
    // stops once content passes kMaxFileSize.
    if (ok && !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file: " + fileName;
        ok = false;
    } else if (ok && st.st_size > kMaxFileSize) {
        if (error) *error = "file too large for a settings file: " + fileName;
        ok = false;
    } else if (ok) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is retried; any other error ends the read with a
            // reason.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (error) *error = ErrnoText("cannot read", fileName, errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            content.append(buf, static_cast<size_t>(n));
            if (content.size() > static_cast<size_t>(kMaxFileSize)) {
                if (error) *error = "file too large for a settings file: " + fileName;
                ok = false;
                break;
            }
        }
    } else if (error) {
        *error = ErrnoText("cannot read", fileName, errno);
    }
    ::close(fd);
    // Only content read in full is parsed; on failure the empty document from the first step
    // stays.
    if (ok) LoadFromText(content);
    return ok;
}

std::string TIniFile::ToText() const {
    std::string out;
    if (fBom) out += kBom;
    for (const auto& s : fSections) {
        // The headerless first section writes no header line. Every line ends in CR LF, so a file
        // read with LF ends is saved with CR LF.
        if (s.header) out.append(*s.header).append("\r\n");
        for (const auto& l : s.lines)
            out.append(l.text).append("\r\n");
    }
    return out;
}

bool TIniFile::SaveToFile(const std::string& fileName, std::string* error) const {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    fs::path target(fileName);
    // Replace the file a link points at, not the link.
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
        target = fs::weakly_canonical(target, ec);
        if (ec) return fail("cannot resolve " + fileName + ": " + ec.message());
    }

    struct stat old {};
    const bool hadFile = ::stat(target.c_str(), &old) == 0;
    // An existing target that is not a regular file is refused before anything is written; a
    // missing target is allowed.
    if (hadFile && !S_ISREG(old.st_mode)) return fail("not a regular file: " + target.string());

    try {
        WriteWholeFile(target.string(), ToText());
    } catch (const EFileWrite& e) {
        // The errno carried by the exception becomes the reason text.
        return fail(ErrnoText("cannot write", target.string(), e.fErrno));
    }
    return true;
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view name) const {
    // With a section name repeated in the file, the first one wins.
    for (const auto& s : fSections)
        if (s.header && EqualNoCase(s.name, name)) return &s;
    return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view name) {
    // Reuses the const search; the result points into fSections of this non-const object.
    return const_cast<TSection*>(std::as_const(*this).FindSection(name));
}

std::optional<std::string> TIniFile::Value(std::string_view section, std::string_view key) const {
    if (const TSection* s = FindSection(section))
        for (const auto& l : s->lines)
            if (!l.key.empty() && EqualNoCase(l.key, key)) return l.value;
    return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    auto v = Value(section, key);
    return v ? *v : std::string(defaultValue);
}

bool TIniFile::HasSection(std::string_view section) const {
    return FindSection(section) != nullptr;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string v = OneLine(value);
    TSection* s = FindSection(section);
    if (!s) {
        if (fSections.empty()) fSections.push_back(TSection{});
        auto& last = fSections.back().lines;
        // A document holding only the empty headerless section gets the new header as its first
        // line. Otherwise a blank line is added before the header unless the previous section
        // already ends in one.
        const bool empty = fSections.size() == 1 && last.empty();
        if (!empty && (last.empty() || !TrimSpaceTab(last.back().text).empty()))
            last.push_back(TLine{});
        TSection added;
        added.name = std::string(section);
        added.header = "[" + added.name + "]";
        fSections.push_back(std::move(added));
        s = &fSections.back();
    }
    for (auto& l : s->lines) {
        if (!l.key.empty() && EqualNoCase(l.key, key)) {
            // Keep the key as the file spells it.
            l.value = v;
            // The line is rebuilt without blanks around "=", so "Port = 5" written with 7 becomes
            // "Port=7".
            l.text = l.key + "=" + v;
            return;
        }
    }
    // After the section's last non-blank line, so the blank line before the next section stays.
    size_t at = s->lines.size();
    // E.g. lines "a=1", "", "" give at = 1, so the new key goes right after "a=1".
    while (at > 0 && TrimSpaceTab(s->lines[at - 1].text).empty())
        --at;
    s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at),
                    TLine{std::string(key) + "=" + v, std::string(key), v});
}

std::vector<std::string> TIniFile::Sections() const {
    std::vector<std::string> out;
    for (const auto& s : fSections)
        if (s.header) out.push_back(s.name);
    return out;
}

std::vector<std::string> TIniFile::Keys(std::string_view section) const {
    std::vector<std::string> out;
    if (const TSection* s = FindSection(section))
        for (const auto& l : s->lines)
            if (!l.key.empty()) out.push_back(l.key);
    return out;
}

} // namespace nuvar
