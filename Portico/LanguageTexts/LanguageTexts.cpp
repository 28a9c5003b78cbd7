/*
 * Turns a language file's records into table entries and answers text lookups from that table
 * first, then from the module's resources. LoadLanguageFile reads lines in groups of three, gives
 * the first to ParseTextId and the trimmed third to DecodeEscapes, and stores the result under the
 * id. GetLocalizedString is the reading side, and ShowMessageById builds on it. Nothing is kept
 * between calls except in the caller's table.
 */
#include "Portico/LanguageTexts/LanguageTexts.h"

#include <string>

#include "DialogFramework/File.h"
#include "DialogFramework/String.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace LanguageTexts {

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

void LoadLanguageFile(TextTable& table, const char* fileName, const char* folder) {
    std::string narrow = folder ? folder : "";
    narrow += '\\';
    narrow += fileName ? fileName : "";
    narrow += ".lang";
    const Casement::CA2W path(narrow.c_str());

    Casement::CStdioFile file;
    if (!file.Open(path, Casement::CFile::OpenRead | Casement::CFile::OpenBinary)) return;

    Casement::CString line;
    if (!file.ReadString(line)) return;  // not even a header
    // Only a missing id line ends the loop, so a blank line after the last record still counts as
    // one and stores an empty text under id 0.
    while (file.ReadString(line)) {
        const uint32_t id = ParseTextId(line.GetString());
        Casement::CString ignored;
        file.ReadString(ignored);
        Casement::CString text;
        if (!file.ReadString(text)) text = Casement::CString();
        text.Trim();
        std::wstring decoded = text.GetString();
        DecodeEscapes(decoded);
        table[id] = std::move(decoded);
    }
    file.Close();
}

void DecodeEscapes(std::wstring& text) {
    // One pass: a decoded pair moves on past both characters, a backslash
    // that stays moves on by one, so the character after it is looked at in
    // turn.
    size_t pos = text.find(L'\\');
    if (pos == std::wstring::npos) return;
    // The text is rewritten in place. The write position never passes the read position, since a
    // pair writes one character for two read: the four characters a\nb end with out at 3, and the
    // resize cuts the leftover.
    size_t out = pos;
    while (pos < text.size()) {
        const wchar_t c = text[pos];
        if (c == L'\\' && pos + 1 < text.size()) {
            const wchar_t next = text[pos + 1];
            const wchar_t decoded = next == L'n' ? L'\n' : next == L'r' ? L'\r' : next == L't' ? L'\t' : 0;
            if (decoded) {
                text[out++] = decoded;
                pos += 2;
                continue;
            }
        }
        text[out++] = c;
        ++pos;
    }
    text.resize(out);
}

uint32_t ParseTextId(const std::wstring& line) {
    size_t pos = 0;
    while (pos < line.size() && IsSpace(line[pos])) ++pos;
    bool negative = false;
    if (pos < line.size() && (line[pos] == L'+' || line[pos] == L'-')) {
        negative = line[pos] == L'-';
        ++pos;
    }
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    uint64_t value = 0;
    bool overflow = false;
    for (; pos < line.size() && line[pos] >= L'0' && line[pos] <= L'9'; ++pos) {
        value = value * 10 + static_cast<uint64_t>(line[pos] - L'0');
        if (value > kMax) {
            overflow = true;
            value = kMax;  // keeps the product small; the digits after it are read but change nothing
        }
    }
    // Overflow wins over the sign: -4294967296 gives 4294967295, while -4294967295 still fits and
    // negates to 1.
    if (overflow) return static_cast<uint32_t>(kMax);
    const auto result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

bool GetLocalizedString(const TextTable& table, HINSTANCE module, UINT id, std::wstring& text) {
    const auto found = table.find(id);
    if (found != table.end()) {
        text = found->second;
        return true;
    }
    // A size of 0 hands out the string in place, however long it is.
    const wchar_t* resource = nullptr;
    const int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || !resource) {
        text.clear();
        return false;
    }
    // A string in the resource need not end with a null, so the length has to bound the copy.
    text.assign(resource, static_cast<size_t>(length));
    return true;
}

int ShowMessageById(const TextTable& table, HINSTANCE module, UINT id) {
    std::wstring text;
    GetLocalizedString(table, module, id, text);
    return MessageBoxW(nullptr, text.c_str(), nullptr, MB_OK);
}

}  // namespace LanguageTexts
