/*
 * Compares, formats, trims, replaces, escapes and URL-codes text, and adds a prime search and a
 * character bitmap. The narrow and wide versions share one template each where their rules are the
 * same, so a change there affects both. Letter case and character classes are tested by ASCII
 * ranges and do not depend on the locale. The functions keep no state between calls, apart from
 * the whitespace set, which is built once on first use.
 */
#include "Core/Common/Utility/TextUtils.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>

namespace {

// Lets the comparisons treat null as empty text, so null and "" compare equal.
const char* OrEmpty(const char* text) { return text ? text : ""; }

// A narrow character as the signed 8-bit value comparisons work with.
int Signed(char c) { return static_cast<signed char>(c); }

// Changes only A to Z; bytes of 0x80 and above, such as those of UTF-8 sequences, pass through
// untouched.
template <typename Char>
Char AsciiLower(Char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
Char AsciiUpper(Char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 'a' + 'A') : c;
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text counts as blank; a carriage return does not.
template <typename String>
bool IsBlankT(const String& text) {
    for (auto c : text) {
        if (c != ' ' && c != '\t' && c != '\n') return false;
    }
    return true;
}

// Text made up only of characters from the set gives an empty string, and an empty set returns the
// text unchanged.
template <typename String>
String TrimT(const String& text, const String& set) {
    size_t first = text.find_first_not_of(set);
    if (first == String::npos) return String();
    // Cannot fail, since a character outside the set was just found.
    size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

template <typename String>
void ReplaceAllT(String& text, const String& pattern, const String& replacement) {
    // An empty pattern would be found at every position, so it is taken as nothing to replace.
    if (pattern.empty()) return;
    // After a replacement the search resumes so that any further hit reaches
    // past the replacement's end: the text cannot grow without bound.
    size_t step = replacement.size() < pattern.size()
                      ? replacement.size()
                      : replacement.size() - pattern.size() + 1;
    size_t pos = text.find(pattern, 0);
    while (pos != String::npos) {
        text.replace(pos, pattern.size(), replacement);
        // A hit may begin inside the replacement as long as it ends beyond it. Replacing "aa" by
        // "ba" in "aaa" gives "baa", then a hit at index 1 gives "bba".
        pos = text.find(pattern, pos + step);
    }
}

// Removes everything from '<' to the next '>', with "<<" standing for one literal '<': "a<b>c<<d"
// gives "ac<d". A '>' outside a tag is copied.
template <typename Char>
std::basic_string<Char> StripTagsT(const Char* text) {
    std::basic_string<Char> out;
    if (!text) return out;
    const Char* p = text;
    while (*p) {
        if (*p != '<') {
            out.push_back(*p++);
            continue;
        }
        // Reading p[1] stays in bounds: *p is not the terminator, so at worst this is the
        // terminator.
        if (p[1] == '<') {
            out.push_back('<');
            p += 2;
            continue;
        }
        while (*p && *p != '>') ++p;
        if (!*p) break;  // an unclosed tag ends the text
        ++p;
    }
    return out;
}

// The escaped letter of a character, or 0 when it is copied as it is.
template <typename Char>
Char EscapeLetter(Char c, bool quotesOnly) {
    switch (c) {
        case 0: return '0';
        case '"': return '"';
        case '\'': return '\'';
        case '\\': return '\\';
        default: break;
    }
    // The NUL, both quotes and the backslash are escaped in either mode; only the control
    // characters below depend on the flag.
    if (quotesOnly) return 0;
    switch (c) {
        case '\t': return 't';
        case '\n': return 'n';
        case '\r': return 'r';
        case 0x1A: return 'z';
        default: return 0;
    }
}

// Each backslash in the text is itself escaped, so UnescapeT gives back the original text in both
// modes.
template <typename String>
String EscapeT(const String& text, bool quotesOnly) {
    using Char = typename String::value_type;
    String out;
    // Room for the worst case, in which every character takes two.
    out.reserve(text.size() * 2 + 1);
    for (Char c : text) {
        Char letter = EscapeLetter(c, quotesOnly);
        if (letter) {
            out.push_back('\\');
            out.push_back(letter);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The character an escape letter stands for; false when it is not one.
template <typename Char>
bool UnescapeLetter(Char letter, Char& out) {
    switch (letter) {
        case '0': out = 0; return true;
        case 't': out = '\t'; return true;
        case 'n': out = '\n'; return true;
        case 'r': out = '\r'; return true;
        case 'z': out = 0x1A; return true;
        case '"': out = '"'; return true;
        case '\'': out = '\''; return true;
        case '\\': out = '\\'; return true;
        default: return false;
    }
}

template <typename String>
String UnescapeT(const String& text) {
    using Char = typename String::value_type;
    String out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        Char c = text[i];
        // A backslash at the very end has no letter after it and is kept.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        Char decoded;
        if (UnescapeLetter(text[i + 1], decoded)) {
            out.push_back(decoded);
        } else {
            // Not an escape this code writes: keep both characters.
            out.push_back(c);
            out.push_back(text[i + 1]);
        }
        // Skips the letter as well, so that the second of two backslashes does not begin another
        // escape.
        ++i;
    }
    return out;
}

}  // namespace

// ---- Comparisons -----------------------------------------------------------

int StrCompare(const char* a, const char* b) {
    a = OrEmpty(a);
    b = OrEmpty(b);
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // Bytes from 0x80 up are negative here and sort before ASCII: 0xE9 counts as -23. At the end
    // of a text the terminator takes part as 0, so a prefix sorts before a longer ASCII text.
    return Signed(*a) - Signed(*b);
}

int StrNCompare(const char* a, const char* b, size_t count) {
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return Signed(a[i]) - Signed(b[i]);
        // The characters are equal here, so a NUL means that both texts have ended and nothing
        // beyond may be read.
        if (!a[i]) break;
    }
    return 0;
}

// Folding to lower case also decides the order against punctuation: '_' (95) sorts before 'A',
// which counts as 97.
int CompareNoCase(const char* a, const char* b) {
    a = OrEmpty(a);
    b = OrEmpty(b);
    while (*a && AsciiLower(*a) == AsciiLower(*b)) {
        ++a;
        ++b;
    }
    return Signed(AsciiLower(*a)) - Signed(AsciiLower(*b));
}

bool WildcardMatch(const char* pattern, const char* name, WildcardRule rule) {
    const char* p = OrEmpty(pattern);
    const char* n = OrEmpty(name);
    const bool fileFind = rule == WildcardRule::kFileFind;
    // Under kFileFind letters match without regard to case and '?' also takes a '.'; under the
    // other rule case matters and '?' refuses a '.'. A '*' takes any character under both.
    const auto fold = [fileFind](char c) {
        return fileFind && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // Backtracking to the last star alone is enough for '*' and '?', and
    // keeps the match linear in practice instead of recursing per star.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*n) {
        if (*p == '*') {
            while (*p == '*') ++p;
            // A star at the end of the pattern takes the rest of the name.
            if (!*p) return true;
            starPattern = p;
            starName = n;
            continue;
        }
        if (*p && ((*p == '?' && (fileFind || *n != '.')) || (*p != '?' && fold(*p) == fold(*n)))) {
            ++p;
            ++n;
            continue;
        }
        if (!starPattern) return false;
        // Lets the last star take one more character and tries the rest again. For "*ab" against
        // "aab" the try at index 0 fails on the second character and the one at index 1 succeeds.
        p = starPattern;
        n = ++starName;
    }
    while (*p == '*') ++p;
    // The name is used up, so only stars, which can match nothing, may remain in the pattern.
    return *p == 0;
}

int CompareW(const std::wstring& a, const std::wstring& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned because wchar_t is signed on some platforms. Sizes, not
        // terminators, set the end, so embedded NULs take part.
        uint32_t ua = static_cast<uint32_t>(a[i]);
        uint32_t ub = static_cast<uint32_t>(b[i]);
        if (ua != ub) return ua < ub ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- Formatting ------------------------------------------------------------

int SafeVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    int result = vsnprintf(buffer, size, format, args);
    // With no room, the length the text would need is returned and the buffer is not touched, so
    // it may be null.
    if (size == 0) return result;
    if (result < 0) {
        buffer[0] = 0;
        return -1;
    }
    // Cut text is reported as -1, but the buffer still holds the terminated beginning: "abcd" in 4
    // bytes leaves "abc".
    if (static_cast<size_t>(result) >= size) return -1;
    return result;
}

int SafeSnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = SafeVsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

std::string FormatStringV(const char* format, va_list args) {
    char buffer[kFormatStringMax + 1];
    int result = vsnprintf(buffer, sizeof buffer, format, args);
    if (result < 0) return std::string();
    // vsnprintf returns the full length even when it had to cut, so the length is limited to what
    // the buffer really holds.
    size_t length = static_cast<size_t>(result) < kFormatStringMax ? static_cast<size_t>(result)
                                                                   : kFormatStringMax;
    return std::string(buffer, length);
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string result = FormatStringV(format, args);
    va_end(args);
    return result;
}

std::wstring FormatStringWV(const wchar_t* format, va_list args) {
    wchar_t buffer[kFormatStringMax + 1];
    // Makes the length test below see empty text if the call fails before it writes anything.
    buffer[0] = 0;
    int result = vswprintf(buffer, kFormatStringMax + 1, format, args);
    if (result >= 0) return std::wstring(buffer, static_cast<size_t>(result));
    // vswprintf reports text that did not fit as an error too; it has then
    // filled the buffer, possibly without a terminator.
    buffer[kFormatStringMax] = 0;
    size_t length = wcslen(buffer);
    // Tells the two failures apart: a full buffer is text that was cut and is returned, a shorter
    // one is a formatting error and gives empty text.
    if (length < kFormatStringMax) return std::wstring();
    return std::wstring(buffer, length);
}

std::wstring FormatStringW(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring result = FormatStringWV(format, args);
    va_end(args);
    return result;
}

// ---- Lines, blanks, trimming and replacing ---------------------------------

ptrdiff_t NextLine(const std::string& text, size_t start) {
    // Gives the index where the next line begins: for "a\r\nb" from 0 it is 3. If the text ends
    // with a line break this is text.size(); -1 means that no line break follows start.
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            // Only the two different characters together form one line end, in either order;
            // "\n\n" is two.
            char pair = c == '\n' ? '\r' : '\n';
            size_t next = i + 1;
            if (next < text.size() && text[next] == pair) ++next;
            return static_cast<ptrdiff_t>(next);
        }
    }
    return -1;
}

bool IsBlank(const std::string& text) { return IsBlankT(text); }
bool IsBlankW(const std::wstring& text) { return IsBlankT(text); }

std::string Trim(const std::string& text, const std::string& set) { return TrimT(text, set); }
std::wstring TrimW(const std::wstring& text, const std::wstring& set) { return TrimT(text, set); }

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    ReplaceAllT(text, pattern, replacement);
}

void ReplaceAllW(std::wstring& text, const std::wstring& pattern, const std::wstring& replacement) {
    ReplaceAllT(text, pattern, replacement);
}

std::string StripTags(const char* text) { return StripTagsT(text); }
std::wstring StripTagsW(const wchar_t* text) { return StripTagsT(text); }

// ---- Case ------------------------------------------------------------------

void ToLower(std::string& text) {
    for (char& c : text) c = AsciiLower(c);
}

void ToUpper(std::string& text) {
    for (char& c : text) c = AsciiUpper(c);
}

void ToLowerW(std::wstring& text) {
    for (wchar_t& c : text) c = AsciiLower(c);
}

void ToUpperW(std::wstring& text) {
    for (wchar_t& c : text) c = AsciiUpper(c);
}

// ---- Escapes and URL coding ------------------------------------------------

std::string Escape(const std::string& text) { return EscapeT(text, false); }
std::wstring EscapeW(const std::wstring& text) { return EscapeT(text, false); }
std::string EscapeQuotes(const std::string& text) { return EscapeT(text, true); }
std::string Unescape(const std::string& text) { return UnescapeT(text); }
std::wstring UnescapeW(const std::wstring& text) { return UnescapeT(text); }

std::string UrlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Needs two hex digits after the '%'; otherwise the '%' is kept and the next characters
        // are read as ordinary ones, so "%4" and "%zz" come out unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int high = HexValue(static_cast<unsigned char>(text[i + 1]));
            int low = HexValue(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(c == '+' ? ' ' : c);
    }
    return out;
}

std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        // The byte must be unsigned, since a negative char shifted right would index before kHex.
        // 0xE9 becomes "%E9".
        unsigned char u = static_cast<unsigned char>(c);
        if (IsAsciiAlnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            // UrlDecode turns '+' back into a space; a real '+' is written as "%2B", so the two
            // stay distinct.
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0x0F]);
        }
    }
    return out;
}

// ---- Primes ----------------------------------------------------------------

bool IsPrime(unsigned value) {
    if (value < 2) return false;
    if (value < 4) return true;
    if (value % 2 == 0 || value % 3 == 0) return false;
    // Divisors 5, 7, 11, 13, ...: the numbers 6k - 1 and 6k + 1.
    uint64_t step = 2;
    // The product is computed in 64 bits, as a 32-bit one could wrap for values near 2^32 and keep
    // the loop going. The step alternates between 2 and 4. For 49, 5 leaves 4, then 7 * 7 <= 49
    // still holds and 7 divides it.
    for (uint64_t d = 5; d * d <= value; d += step, step = 6 - step) {
        if (value % d == 0) return false;
    }
    return true;
}

// The result is strictly greater than value: 2 gives 3 and 7 gives 11.
int NextPrime(int value) {
    if (value < 2) return 2;
    // A 64-bit counter can pass INT_MAX without overflow, which ends the loop. INT_MAX is itself
    // prime, so only that input reaches the return of 0.
    for (int64_t candidate = int64_t{value} + 1; candidate <= INT_MAX; ++candidate) {
        if (IsPrime(static_cast<unsigned>(candidate))) return static_cast<int>(candidate);
    }
    return 0;
}

// ---- Character sets --------------------------------------------------------

CharSet::CharSet(int id, const std::wstring& characters) : m_id(id) {
    for (wchar_t c : characters) {
        size_t unit = static_cast<uint32_t>(c) & 0xFFFF;
        // The bitmap grows only as far as the highest character needs, one bit for each: a space
        // (32) sets bit 0 of byte 4, so five bytes suffice. Duplicates set the same bit again.
        if (unit / 8 >= m_bits.size()) m_bits.resize(unit / 8 + 1, 0);
        m_bits[unit / 8] = static_cast<unsigned char>(m_bits[unit / 8] | (1u << (unit % 8)));
    }
}

bool CharSet::Contains(wchar_t c) const {
    uint32_t unit = static_cast<uint32_t>(c);
    // Characters beyond the stored bytes were never added; the size test also covers an empty set.
    if (unit > 0xFFFF || unit / 8 >= m_bits.size()) return false;
    return (m_bits[unit / 8] >> (unit % 8)) & 1u;
}

// Built on the first call and shared afterwards; callers get a reference to the one constant
// object.
const CharSet& WhitespaceCharSet() {
    static const CharSet kWhitespace(72, L" \t\n\v\f\r");
    return kWhitespace;
}
