/*
 * Looks up and changes single values in INI text held whole in memory, with no index or cache, so
 * each call opens the file again. The narrow and wide readers share one path: load the file, scan
 * it once for the first matching section and key, then cut the result into the caller's buffer.
 * The wide entry points convert to UTF-8 first and work on bytes from there. The writer instead
 * splits the text into lines, edits that list and joins it again, so its header and key parsing
 * has to agree with the reader's scan.
 */
#include "Platform/WinCompat/profile/Profile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/QVCommon/libKal/OSFile.h"

namespace {

// Line ends are not blanks here, so callers strip "\r" and "\n" themselves before trimming.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes of 0x80 and above pass through unchanged, which keeps multi-byte UTF-8 names intact and
// the result independent of the locale.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    // Folding maps one byte to one byte, so names of different lengths can never match, and the
    // loop may index both views with one counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

std::string_view Unquote(std::string_view value) {
    // The size test keeps a value that is a single quote character from matching itself as both
    // ends. Mixed quotes such as "abc' stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value.remove_prefix(1);
        value.remove_suffix(1);
    }
    return value;
}

// The whole file, or nothing when it is missing, unreadable or too large.
std::optional<std::string> ReadProfileFile(const char* fileName) {
    if (fileName == nullptr) return std::nullopt;
    OSFile file;
    if (file.Open(fileName, 0) != 0) return std::nullopt;
    const uint64_t size = file.GetSize();
    // GetSize reports failure as all bits set. The upper limit also keeps the size within the
    // 32-bit count passed to Read below.
    if (size == static_cast<uint64_t>(-1) || size > kMaxProfileFileSize) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    // A short read rejects the whole file, so a partly filled buffer is never parsed. An empty
    // file skips the read and yields an empty text, which differs from no text at all.
    if (size > 0 && file.Read(bytes.data(), static_cast<uint32_t>(size)) != size) return std::nullopt;
    return bytes;
}

// The value of the first key `key` in the first section `section`.
std::optional<std::string> FindValue(const std::string& text, std::string_view section, std::string_view key) {
    bool sectionSeen = false;
    bool inSection = false;
    size_t start = 0;
    while (start < text.size()) {
        // The last line may lack a "\n"; it then ends at the end of the text, and start moves past
        // the size, which ends the loop.
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trimming comes before the tests on the first character, so indented comments and headers
        // are recognised too.
        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            if (inSection) return std::nullopt;  // the first section of the name ended
            const size_t close = line.find(']');
            // For "[Other]" the bracket is at 6 and the name takes 5 characters from position 1.
            // Without a ']' the rest of the line is the name.
            const std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
            inSection = !sectionSeen && SameName(name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The value is trimmed before its quotes are removed, so blanks inside the quotes survive:
        // `" a "` yields " a ". The result is copied, since the views point into text.
        if (SameName(Trim(line.substr(0, equals)), key)) return std::string(Unquote(Trim(line.substr(equals + 1))));
    }
    return std::nullopt;
}

// Joins loading and searching for the readers. Null arguments, an unread file and a missing name
// all come back as nullopt, while a key with nothing after '=' comes back as an empty string, so
// callers can tell the two apart.
std::optional<std::string> Lookup(const char* section, const char* key, const char* fileName) {
    if (section == nullptr || key == nullptr) return std::nullopt;
    std::optional<std::string> text = ReadProfileFile(fileName);
    if (!text) return std::nullopt;
    std::optional<std::string> value = FindValue(*text, section, key);
    // A value is text: it ends at a zero byte.
    if (value) value->resize(strnlen(value->c_str(), value->size()));
    return value;
}

template <class Char>
std::basic_string<Char> DefaultText(const Char* defaultValue) {
    // A string must not be built from a null pointer, hence the test first. Only the end is
    // trimmed below; leading blanks of a default stay.
    std::basic_string<Char> text = defaultValue != nullptr ? defaultValue : std::basic_string<Char>();
    while (!text.empty() && (text.back() == Char(' ') || text.back() == Char('\t'))) text.pop_back();
    return text;
}

// Size counts characters, not bytes, and includes the terminator: ten characters into a size of 5
// copy four, set out[4] to zero and return 4.
template <class Char>
uint32_t CopyOut(const std::basic_string<Char>& text, Char* out, uint32_t size) {
    // Size 0 must leave before the subtraction below, which would wrap around to the largest
    // 32-bit number.
    if (out == nullptr || size == 0) return 0;
    const size_t count = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), count * sizeof(Char));
    out[count] = Char(0);
    return static_cast<uint32_t>(count);
}

std::string NarrowOrEmpty(const wchar_t* text) { return text != nullptr ? ToNarrow(text) : std::string(); }

// A line of a profile file as the reader sees it.
struct ProfileLine {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n" or empty at the end of the file
};

// Joining text and end of each entry gives back the input exactly, which is what lets the writer
// leave untouched lines as they were. "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}; a final "\n"
// adds no empty entry.
std::vector<ProfileLine> SplitLines(const std::string& text) {
    std::vector<ProfileLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ProfileLine line;
        if (end == std::string::npos) {
            line.text = text.substr(start);
            start = text.size();
        } else {
            line.text = text.substr(start, end - start);
            line.end = "\n";
            start = end + 1;
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
                line.end = "\r\n";
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The name of a section header line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const size_t close = line.find(']');
    // Must cut out the name just as FindValue does, or a write could change a section that reads
    // do not see.
    return Trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
}

// The key name of a key line, or nothing for a comment or a line without '='.
std::optional<std::string_view> KeyName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(0, equals));
}

// A key the reader finds again: not empty, no '=', not read as a comment or
// a section header.
bool UsableKey(const std::string& key) {
    const std::string_view name = Trim(key);
    return !name.empty() && name.front() != ';' && name.front() != '[' && key.find('=') == std::string::npos;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Replaces the file through a temporary file beside it and a rename.
bool ReplaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    {
        // Binary mode keeps the line ends as they are in the text.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffered bytes, so a full disk may show up only here; the state is
        // tested after it and before the old file is replaced.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// The optionals choose the action: no key removes the section, a key without a value removes that
// key's line, and both together set it. An existing file is loaded whole, edited as lines and
// written back whole.
bool WriteProfileText(const std::string& section, const std::optional<std::string>& key,
                      const std::optional<std::string>& value, std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (HasLineBreak(section) || (key && HasLineBreak(*key)) || (value && HasLineBreak(*value))) return false;
    if (key && !UsableKey(*key)) return false;
    // Stays empty when the file does not exist, so setting a key then creates the file from
    // nothing.
    std::string text;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        std::optional<std::string> existing = ReadProfileFile(path.c_str());
        if (!existing) return false;  // too large or unreadable: never replaced by a shorter file
        text = std::move(*existing);
    }
    std::vector<ProfileLine> lines = SplitLines(text);

    // The first section of the name: its header and the line after its last line.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto name = SectionName(lines[i].text);
        if (name && SameName(*name, section)) {
            header = i;
            break;
        }
    }
    size_t sectionEnd = header;
    if (header < lines.size()) {
        sectionEnd = header + 1;
        while (sectionEnd < lines.size() && !SectionName(lines[sectionEnd].text)) ++sectionEnd;
    }

    if (!key) {
        // Nothing to remove counts as success and returns before any write, so a missing file is
        // not created.
        if (header == lines.size()) return true;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                    lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd));
    } else {
        size_t found = lines.size();
        // Starting at the header puts the first key of an empty section directly below it.
        // Otherwise the new line follows the last key, ahead of trailing blank lines and comments.
        size_t lastKey = header;
        for (size_t i = header + 1; i < sectionEnd; ++i) {
            const auto name = KeyName(lines[i].text);
            if (!name) continue;
            lastKey = i;
            // Only the first match is kept, since that is the one the reader returns.
            if (found == lines.size() && SameName(*name, *key)) found = i;
        }
        if (!value) {
            if (found == lines.size()) return true;
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
        } else if (found < lines.size()) {
            // Only the text changes, so the line keeps its own line end; the key takes the
            // caller's spelling.
            lines[found].text = *key + "=" + *value;
        } else {
            ProfileLine line{*key + "=" + *value, "\r\n"};
            if (header == lines.size()) {
                // Without this, "X=1" at the end of the file would run together with the new
                // header as "X=1[New]".
                if (!lines.empty() && lines.back().end.empty()) lines.back().end = "\r\n";
                lines.push_back({"[" + section + "]", "\r\n"});
                lines.push_back(std::move(line));
            } else {
                if (lastKey + 1 == lines.size() && lines[lastKey].end.empty()) lines[lastKey].end = "\r\n";
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), std::move(line));
            }
        }
    }
    std::string result;
    for (const ProfileLine& line : lines) result += line.text + line.end;
    return ReplaceFile(path, result);
}

}  // namespace

uint32_t GetPrivateProfileIntA(const char* section, const char* key, int32_t defaultValue, const char* fileName) {
    const std::optional<std::string> value = Lookup(section, key, fileName);
    // The default is returned as its bit pattern: -1 becomes 4294967295.
    if (!value) return static_cast<uint32_t>(defaultValue);
    size_t at = 0;
    if (at < value->size() && (*value)[at] == '+') ++at;
    // Unsigned arithmetic makes the wrap well defined: 4294967296 is 429496729 * 10 + 6, which
    // leaves 0.
    uint32_t number = 0;
    for (; at < value->size() && (*value)[at] >= '0' && (*value)[at] <= '9'; ++at)
        number = number * 10 + static_cast<uint32_t>((*value)[at] - '0');
    return number;
}

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out,
                                  uint32_t size, const char* fileName) {
    const std::optional<std::string> value = Lookup(section, key, fileName);
    return CopyOut(value ? *value : DefaultText(defaultValue), out, size);
}

uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                  wchar_t* out, uint32_t size, const wchar_t* fileName) {
    std::optional<std::string> value;
    // Nulls are sorted out before the conversion, which would turn them into empty names that
    // Lookup accepts. The converted strings live until the call to Lookup returns.
    if (section != nullptr && key != nullptr && fileName != nullptr) {
        value = Lookup(NarrowOrEmpty(section).c_str(), NarrowOrEmpty(key).c_str(), NarrowOrEmpty(fileName).c_str());
    }
    // The value is widened before it is cut, so size counts wide characters and the cut never
    // splits a UTF-8 sequence.
    return CopyOut(value ? ToWide(*value) : DefaultText(defaultValue), out, size);
}

int32_t WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                   const wchar_t* fileName) {
    // A null key or value is meaningful and passes on as an empty optional; an empty key string is
    // a different case and is refused later.
    if (section == nullptr || fileName == nullptr) return 0;
    const std::optional<std::string> narrowKey = key ? std::optional<std::string>(ToNarrow(key)) : std::nullopt;
    const std::optional<std::string> narrowValue = value ? std::optional<std::string>(ToNarrow(value)) : std::nullopt;
    return WriteProfileText(ToNarrow(section), narrowKey, narrowValue, ToNarrow(fileName)) ? 1 : 0;
}
