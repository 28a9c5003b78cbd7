/*
 * Turns the text of a hive file into maps of keys and values and back, and picks a processor
 * description out of cpuinfo text. Parsing goes line by line: a heading selects the current key,
 * and value lines after it are taken apart by ParseValueLine, ReadQuoted and Unescape and stored
 * under that key. Formatting walks the same maps and runs the texts through Escape, so NeedsEscape
 * is the one rule both directions share. Nothing is kept between calls; callers pass text in and
 * take text or a filled Hive out.
 */
#include "Platform/WinCompat/registry/RegistryHive.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace registry {
namespace {

// The set has to cover the format's own delimiters: a raw newline would end the line early and a
// raw quote would end a quoted text. Bytes from 0x80 up pass unchanged.
bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '[' || c == ']';
}

std::string Escape(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (NeedsEscape(c)) {
            // Five chars hold the backslash, the x, two hex digits and the terminating zero; a
            // backslash (0x5C) becomes \x5C.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes Escape; false on a malformed escape or a byte that must have been
// escaped.
bool Unescape(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            if (NeedsEscape(c)) return false;
            *out += static_cast<char>(c);
            continue;
        }
        // An escape is four characters counted from the backslash, so one cut short by the end of
        // the text fails before its digits are read.
        if (text.size() - i < 4 || text[i + 1] != 'x') return false;
        int high = HexValue(text[i + 2]);
        int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return true;
}

// Reads a quoted, escaped text at `pos`; leaves `pos` after the closing quote.
bool ReadQuoted(const std::string& line, size_t* pos, std::string* out) {
    if (*pos >= line.size() || line[*pos] != '"') return false;
    // The first quote found is the closing one, because a quote inside the text is written \x22.
    size_t end = line.find('"', *pos + 1);
    if (end == std::string::npos) return false;
    if (!Unescape(line.substr(*pos + 1, end - *pos - 1), out)) return false;
    *pos = end + 1;
    return true;
}

bool ParseValueLine(const std::string& line, HiveValue* value) {
    size_t pos = 0;
    if (!ReadQuoted(line, &pos, &value->name)) return false;
    std::string rest = line.substr(pos);
    if (rest.rfind("=sz:", 0) == 0) {
        // Index 4 is the opening quote just after "=sz:"; anything left behind the closing quote
        // makes the line invalid.
        size_t at = 4;
        if (!ReadQuoted(rest, &at, &value->bytes) || at != rest.size()) return false;
        value->type = 1;
        return true;
    }
    if (rest.rfind("=dword:", 0) == 0) {
        std::string digits = rest.substr(7);
        if (digits.size() != 8) return false;
        uint32_t number = 0;
        for (char c : digits) {
            int v = HexValue(c);
            if (v < 0) return false;
            number = number * 16 + static_cast<uint32_t>(v);
        }
        value->type = 4;
        value->bytes.clear();
        // Least significant byte first: the digits 0000012c give 300, stored as the bytes 2C 01 00
        // 00.
        for (int i = 0; i < 4; ++i) value->bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
        return true;
    }
    return false;
}

}  // namespace

std::string LowerName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ParseHive(const std::string& text, Hive* hive) {
    hive->keys.clear();
    HiveKey* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            std::string path;
            if (line.back() != ']' || line.size() < 2 || !Unescape(line.substr(1, line.size() - 2), &path)) {
                hive->keys.clear();
                return false;
            }
            HiveKey& key = hive->keys[LowerName(path)];
            // A heading that comes twice, even in another case, continues the same key and keeps
            // the first spelling.
            if (key.path.empty()) key.path = path;
            // The pointer stays good while more keys are added, since std::map does not move its
            // elements.
            current = &key;
            continue;
        }
        HiveValue value;
        if (current == nullptr || !ParseValueLine(line, &value)) {
            hive->keys.clear();
            return false;
        }
        // When a name repeats within a key, the later line replaces the earlier one, spelling
        // included.
        current->values[LowerName(value.name)] = value;
    }
    return true;
}

std::string FormatHive(const Hive& hive) {
    std::string out = "# Registry hive. Rewritten whole on every change.\n";
    for (const auto& [lower, key] : hive.keys) {
        out += "[" + Escape(key.path) + "]\n";
        for (const auto& [name, value] : key.values) {
            out += "\"" + Escape(value.name) + "\"=";
            if (value.type == 4 && value.bytes.size() == 4) {
                uint32_t number = 0;
                // Starts at the most significant byte, undoing the order ParseValueLine stored.
                // Without the unsigned cast a byte of 0x80 or more could be added as a negative
                // number.
                for (int i = 3; i >= 0; --i) number = number * 256 + static_cast<unsigned char>(value.bytes[i]);
                char digits[16];
                std::snprintf(digits, sizeof digits, "%08x", number);
                out += std::string("dword:") + digits + "\n";
            } else {
                out += "sz:\"" + Escape(value.bytes) + "\"\n";
            }
        }
    }
    return out;
}

std::string CpuIdentifierFromCpuInfo(const std::string& text) {
    int family = -1;
    int model = -1;
    int stepping = -1;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            // The end of the first processor's block.
            if (family >= 0 || model >= 0 || stepping >= 0) break;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string field = line.substr(0, colon);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
        const char* number = line.c_str() + colon + 1;
        char* end = nullptr;
        long parsed = std::strtol(number, &end, 10);
        if (end == number || parsed < 0 || parsed > 0xFFFF) continue;
        // The whole field name must match, so "model name" is not taken for "model".
        if (field == "cpu family") family = static_cast<int>(parsed);
        else if (field == "model") model = static_cast<int>(parsed);
        else if (field == "stepping") stepping = static_cast<int>(parsed);
    }
    if (family < 0 || model < 0 || stepping < 0) return std::string();
    char identifier[96];
    std::snprintf(identifier, sizeof identifier, "Intel64 Family %d Model %d Stepping %d", family, model, stepping);
    return identifier;
}

}  // namespace registry
