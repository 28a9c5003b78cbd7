#pragma once
// Conversions between the text forms the system meets: narrow text (UTF-8,
// the system's code page), wide text (std::wstring holding UTF-16 code
// units, one unit per element), UTF-8 and arrays of 32-bit code points; the
// surrogate-pair arithmetic they share; and counting and cutting UTF-8 text
// by characters.
//
// Model: free functions without state, re-entrant, callable from any thread;
// none logs or throws (apart from std::bad_alloc in the string forms).
//
// Two families with different rules:
// - The code-page pair ToNarrow/ToWide is strict UTF-8 and never fails: what
//   cannot be converted (a lone surrogate, an invalid or cut-off UTF-8
//   sequence) becomes U+FFFD, and the text ends at its first NUL.
// - The UTF converters are lenient in the system's own way: the decoders
//   take the sequence length from the lead byte alone (0x80..0xDF two bytes,
//   0xE0..0xEF three, 0xF0..0xF6 four), do not check continuation bytes and
//   accept overlong forms; the encoders make no range check. They fail only
//   on a lead byte of 0xF7 or above, a multi-byte sequence cut off by the end
//   of the input (never read past it), or a UTF-16 high surrogate that is not
//   followed by a low one. The string forms then return the empty string.
//
// Buffer converters (Utf16ToUtf8, Utf32ToUtf8, Utf8ToUtf16, Utf8ToUtf32):
// given the input and its length in input units, they allocate the result
// with malloc (the caller frees it with free), store it in *out and the
// number of units written in *count, and return that number (a terminator,
// written when `terminate` is set, is not counted). On failure *error is set
// and *out stays null; the return value is then the units counted before the
// fault was found.

#include <cstddef>
#include <string>

// ---- Code-page text --------------------------------------------------------

std::string ToNarrow(const std::wstring& text);
std::wstring ToWide(const std::string& text);

// ---- UTF string forms ------------------------------------------------------

// Empty when the input holds a broken surrogate pair.
std::string WideToUtf8(const std::wstring& text);
// Empty when the input holds an invalid lead byte or a cut-off sequence.
std::wstring Utf8ToWide(const std::string& text);
std::string Utf32StringToUtf8(const std::u32string& text);
// `text` ends at its zero element; null gives the empty string.
std::wstring Utf32ToWide(const char32_t* text);
// `text` ends at its zero unit; a high surrogate directly followed by a low
// one becomes one code point, every other unit a code point of its own.
std::u32string Utf16ToUtf32String(const wchar_t* text);

// ---- Counting and cutting UTF-8 by characters ------------------------------
// These classify lead bytes by their bit pattern: 0xxxxxxx, 110xxxxx,
// 1110xxxx and 11110xxx start a character; anything else is invalid.

// Moves `it` over one character, never past the end of `text`, and appends
// its bytes to `out` when given. False (nothing moved) for an invalid lead
// byte or when `it` is already at the end.
bool Utf8Next(std::string::const_iterator& it, const std::string& text, std::string* out = nullptr);
// Counts characters into *count; false when an invalid lead byte comes
// (*count then holds the characters before it).
bool Utf8Length(const std::string& text, size_t* count);
// At most `count` characters from character `first`, as bytes; empty when an
// invalid lead byte comes before the end of the collected characters.
std::string Utf8Substring(const std::string& text, size_t first, size_t count);

// ---- Buffer converters -----------------------------------------------------

size_t Utf16ToUtf8(const wchar_t* in, size_t length, char** out, size_t* count, bool* error,
                   bool terminate);
size_t Utf32ToUtf8(const char32_t* in, size_t length, char** out, size_t* count, bool* error,
                   bool terminate);
size_t Utf8ToUtf16(const char* in, size_t length, wchar_t** out, size_t* count, bool* error,
                   bool terminate);
size_t Utf8ToUtf32(const char* in, size_t length, char32_t** out, size_t* count, bool* error,
                   bool terminate);

// ---- Surrogates ------------------------------------------------------------

// The high and low surrogate of a code point above 0xFFFF.
inline wchar_t HighSurrogate(char32_t c) {
    return static_cast<wchar_t>(static_cast<unsigned short>((c >> 10) + 0xD7C0));
}
inline wchar_t LowSurrogate(char32_t c) {
    return static_cast<wchar_t>(static_cast<unsigned short>((c & 0x3FF) | 0xDC00));
}
inline bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline char32_t CombineSurrogates(unsigned high, unsigned low) {
    return static_cast<char32_t>(high * 1024 + low - 0x35FDC00);
}
