#pragma once
// Text utilities shared by every subsystem: C-string comparisons, bounded
// printf-style formatting, line and blank tests, trimming, replace-all,
// wildcard matching, case conversion, backslash escapes, tag stripping, URL
// percent coding and the prime numbers that size hash tables.
//
// Model: free functions without state; every one is re-entrant and may be
// called from any thread. None logs and none throws (apart from
// std::bad_alloc). Narrow text is handled byte by byte with `char` taken as
// signed, so comparisons return the difference of two signed 8-bit values.
// Wide text is std::wstring holding UTF-16 code units. Case folding is the
// "C" locale's whatever the process locale is: only 'A'..'Z' and 'a'..'z'
// change. A null C string is read as the empty string.
//
// Formatting never writes past the buffer it is given: SafeSnprintf reports
// text that did not fit with -1, FormatInto takes its bound from the array it
// writes into, and FormatString/FormatStringW cut their result at 1023
// characters.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// ---- Comparisons -----------------------------------------------------------

// 0 when equal, else the difference of the first differing characters.
int StrCompare(const char* a, const char* b);
// As StrCompare over at most `count` characters; 0 for count 0.
int StrNCompare(const char* a, const char* b, size_t count);
// As StrCompare after folding 'A'..'Z' to 'a'..'z' in both texts.
int CompareNoCase(const char* a, const char* b);
// Which characters WildcardMatch lets match. kText: '?' matches any one
// character except '.', everything else matches itself (case-sensitive).
// kFileFind, the rule of the OS layer's folder searches: '?' matches any
// one character, and letters A-Z match without case.
enum class WildcardRule { kText, kFileFind };
// True when the whole name matches the pattern. '*' matches any run of
// characters; the other characters match by the rule.
bool WildcardMatch(const char* pattern, const char* name, WildcardRule rule = WildcardRule::kText);
// Compares code unit by code unit as unsigned values: -1, 0 or 1; a string
// that is a prefix of the other comes first.
int CompareW(const std::wstring& a, const std::wstring& b);

// ---- Formatting ------------------------------------------------------------

// vsnprintf into `buffer` of `size` bytes. Returns the length written, or -1
// when the text did not fit (the buffer then holds its first size - 1
// characters and a terminator) or could not be formatted. With size 0
// nothing is written and the formatter's length is returned.
int SafeSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int SafeVsnprintf(char* buffer, size_t size, const char* format, va_list args);

// Formats into a character array whose size is known to the compiler; the
// result is SafeSnprintf's.
template <size_t N>
__attribute__((format(printf, 2, 3))) int FormatInto(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = SafeVsnprintf(buffer, N, format, args);
    va_end(args);
    return result;
}

// The longest text FormatString and FormatStringW return.
inline constexpr size_t kFormatStringMax = 1023;

// printf-style formatting into a string of at most kFormatStringMax
// characters; longer output is cut. A format error gives the empty string.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);
// The same for wide formats (swprintf rules: "%ls" for wide arguments).
std::wstring FormatStringW(const wchar_t* format, ...);
std::wstring FormatStringWV(const wchar_t* format, va_list args);

// ---- Lines, blanks, trimming and replacing ---------------------------------

// Index just past the first line break at or after `start` ("\n", "\r",
// "\r\n" or "\n\r"); -1 when the text has none.
ptrdiff_t NextLine(const std::string& text, size_t start);
// True when every character is a space, tab or line feed (empty is blank).
bool IsBlank(const std::string& text);
bool IsBlankW(const std::wstring& text);
// The text without leading and trailing characters that belong to `set`.
std::string Trim(const std::string& text, const std::string& set);
std::wstring TrimW(const std::wstring& text, const std::wstring& set);
// Replaces every occurrence of `pattern` in place. A search goes on past the
// end of each replacement, so the loop always ends; an empty pattern changes
// nothing.
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
void ReplaceAllW(std::wstring& text, const std::wstring& pattern, const std::wstring& replacement);
// The text without its <tags>; "<<" stands for one '<'. A tag that is never
// closed ends the result.
std::string StripTags(const char* text);
std::wstring StripTagsW(const wchar_t* text);

// ---- Case ------------------------------------------------------------------

void ToLower(std::string& text);
void ToUpper(std::string& text);
void ToLowerW(std::wstring& text);
void ToUpperW(std::wstring& text);

// ---- Escapes and URL coding ------------------------------------------------

// Backslash escapes: NUL "\0", tab "\t", line feed "\n", carriage return
// "\r", 0x1A "\z", '"' "\"", '\'' "\'", backslash "\\". Every other byte is
// copied. Unescape undoes them; a backslash before any other character (or
// at the end) is kept as it stands, so no text is lost.
std::string Escape(const std::string& text);
std::wstring EscapeW(const std::wstring& text);
std::string Unescape(const std::string& text);
std::wstring UnescapeW(const std::wstring& text);
// Escapes only NUL, '"', '\'' and backslash.
std::string EscapeQuotes(const std::string& text);
// "%XY" becomes the byte XY, '+' a space; anything else is copied.
std::string UrlDecode(const std::string& text);
// Letters, digits and "-._~" are copied, a space becomes '+', every other
// byte "%XY" in upper-case hexadecimal.
std::string UrlEncode(const std::string& text);

// ---- Primes ----------------------------------------------------------------

bool IsPrime(unsigned value);
// The smallest prime strictly greater than `value` (2 for anything below 2);
// 0 when no such prime fits an int.
int NextPrime(int value);

// ---- Character sets --------------------------------------------------------

// An identified set of 16-bit code units kept as a growable bitmap.
class CharSet {
public:
    CharSet(int id, const std::wstring& characters);

    int Id() const { return m_id; }
    bool Contains(wchar_t c) const;

private:
    int m_id = 0;
    std::vector<unsigned char> m_bits;
};

// The process-wide set 72 of the six whitespace characters space, tab, line
// feed, vertical tab, form feed and carriage return.
const CharSet& WhitespaceCharSet();
