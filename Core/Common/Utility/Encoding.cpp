/*
 * Converts text between UTF-8, UTF-16 held in wchar_t, and UTF-32, and counts or cuts UTF-8 by
 * characters. The buffer converters and the string forms built on ConvertToString pair a decoder,
 * which reads one code point, with an encoder, which writes one: Measure runs the pair to check
 * the input and size the output, then Emit runs it again to write. ToNarrow and ToWide have their
 * own loops and replace bad input by U+FFFD, where the paired forms reject the whole text. The two
 * forms for null-terminated input neither reject nor replace.
 */
#include "Core/Common/Utility/Encoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ---- Decoders: read one code point at `pos`; return the units consumed, or
// 0 when the input is in error there. ----------------------------------------

struct Utf16Decoder {
    size_t operator()(const wchar_t* in, size_t length, size_t pos, char32_t& cp) const {
        uint32_t unit = static_cast<uint32_t>(in[pos]);
        // A low surrogate met on its own takes this branch too and passes through as a code point.
        if (!IsHighSurrogate(unit)) {
            cp = unit;
            return 1;
        }
        if (pos + 1 >= length || !IsLowSurrogate(static_cast<uint32_t>(in[pos + 1]))) return 0;
        uint32_t low = static_cast<uint32_t>(in[pos + 1]);
        // The mask keeps the ten payload bits of the high half: D83D DE00 gives 0xF400 | 0x200,
        // and adding 0x10000 makes U+1F600.
        cp = (((unit << 10) & 0xFFFFF) | (low & 0x3FF)) + 0x10000;
        return 2;
    }
};

struct Utf32Decoder {
    size_t operator()(const char32_t* in, size_t, size_t pos, char32_t& cp) const {
        cp = in[pos];
        return 1;
    }
};

// The system's lenient UTF-8 reading: the lead byte alone gives the length.
struct Utf8Decoder {
    size_t operator()(const char* text, size_t length, size_t pos, char32_t& cp) const {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        uint32_t b = in[pos];
        size_t n;
        if (b < 0x80) {
            cp = b;
            return 1;
        } else if (b <= 0xDF) {
            // Bytes 0x80 to 0xBF land here as well, so a stray continuation byte is read as the
            // lead of a two-byte form.
            n = 2;
        } else if (b <= 0xEF) {
            n = 3;
        } else if (b <= 0xF6) {
            n = 4;
        } else {
            return 0;
        }
        if (length - pos < n) return 0;  // cut off by the end of the input
        switch (n) {
            case 2:
                cp = ((b << 6) & 0x7FF) | (in[pos + 1] & 0x3Fu);
                break;
            case 3:
                // For E2 82 AC the masks leave 0x2000, 0x080 and 0x2C, which join to U+20AC;
                // continuation bytes are masked, not checked.
                cp = ((b << 12) & 0xFFFF) | ((uint32_t{in[pos + 1]} << 6) & 0xFFF) | (in[pos + 2] & 0x3Fu);
                break;
            default:
                cp = ((b << 18) & 0x1FFFFF) | ((uint32_t{in[pos + 1]} << 12) & 0x3FFFF) |
                     ((uint32_t{in[pos + 2]} << 6) & 0xFFF) | (in[pos + 3] & 0x3Fu);
                break;
        }
        return n;
    }
};

// ---- Encoders: write one code point (when `out` is not null); return the
// units it takes. --------------------------------------------------------------

struct Utf8Encoder {
    size_t operator()(char32_t cp, char* out) const {
        uint32_t c = cp;
        if (c < 0x80) {
            if (out) out[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            if (out) {
                out[0] = static_cast<char>(0xC0 | ((c >> 6) & 0x1F));
                out[1] = static_cast<char>(0x80 | (c & 0x3F));
            }
            return 2;
        }
        if (c <= 0xFFFF) {
            // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC. Surrogate values take this
            // form as well.
            if (out) {
                out[0] = static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
                out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out[2] = static_cast<char>(0x80 | (c & 0x3F));
            }
            return 3;
        }
        if (out) {
            out[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (c & 0x3F));
        }
        return 4;
    }
};

struct Utf16Encoder {
    size_t operator()(char32_t cp, wchar_t* out) const {
        uint32_t c = cp;
        if (c <= 0xFFFF) {
            if (out) out[0] = static_cast<wchar_t>(c);
            return 1;
        }
        if (out) {
            // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, and the low ten,
            // 0x200, give DE00. The low half needs no subtraction, as 0x10000 has no bits there.
            out[0] = static_cast<wchar_t>(static_cast<uint16_t>(((c - 0x10000) >> 10) | 0xD800));
            out[1] = static_cast<wchar_t>(static_cast<uint16_t>((c & 0x3FF) | 0xDC00));
        }
        return 2;
    }
};

struct Utf32Encoder {
    size_t operator()(char32_t cp, char32_t* out) const {
        if (out) out[0] = cp;
        return 1;
    }
};

// First pass: the output units the whole input needs; false at a fault,
// with `units` holding what was counted before it.
template <typename In, typename Decode, typename Encode>
bool Measure(const In* in, size_t length, Decode decode, Encode encode, size_t& units) {
    units = 0;
    for (size_t pos = 0; pos < length;) {
        char32_t cp;
        size_t used = decode(in, length, pos, cp);
        // A decoder's zero is the fault signal; going on with it would also loop forever, since
        // pos would not move.
        if (used == 0) return false;
        units += encode(cp, nullptr);
        pos += used;
    }
    return true;
}

// Second pass over input that Measure accepted; stops before passing
// `capacity` units. Returns the units written.
template <typename In, typename Out, typename Decode, typename Encode>
size_t Emit(const In* in, size_t length, Decode decode, Encode encode, Out* out, size_t capacity) {
    size_t written = 0;
    for (size_t pos = 0; pos < length;) {
        char32_t cp;
        size_t used = decode(in, length, pos, cp);
        if (used == 0) break;
        size_t units = encode(cp, nullptr);
        // Testing before writing keeps a surrogate pair or multi-byte character from being cut in
        // half at the end.
        if (written + units > capacity) break;
        encode(cp, out + written);
        written += units;
        pos += used;
    }
    return written;
}

template <typename In, typename Out, typename Decode, typename Encode>
size_t ConvertToBuffer(const In* in, size_t length, Out** out, size_t* count, bool* error,
                       bool terminate, Decode decode, Encode encode) {
    bool localError;
    size_t localCount;
    if (!error) error = &localError;
    if (!count) count = &localCount;
    *error = false;
    *count = 0;
    // Cleared before the checks, so that on a failure the caller finds a null buffer and a count
    // of 0.
    if (out) *out = nullptr;
    if (!in || !out) {
        *error = true;
        return 0;
    }
    size_t units;
    if (!Measure(in, length, decode, encode, units)) {
        *error = true;
        // The return value is the units counted before the fault, not a sign of success: error and
        // the null buffer tell the two apart.
        return units;
    }
    size_t size = units + (terminate ? 1 : 0);
    // malloc(0) may answer null, which would read as a failure.
    Out* buffer = static_cast<Out*>(malloc((size ? size : 1) * sizeof(Out)));
    if (!buffer) {
        *error = true;
        return size;
    }
    // The terminator takes the extra unit; neither count nor the return value includes it. The
    // text "ab" gives size 3 and count 2.
    if (terminate) buffer[size - 1] = 0;
    size_t written = Emit(in, length, decode, encode, buffer, units);
    *out = buffer;
    *count = written;
    // The caller now owns the buffer, which came from malloc, and releases it with free.
    return written;
}

// The string forms: the same two passes into a std::basic_string; false on
// a fault.
template <typename In, typename Out, typename Decode, typename Encode>
bool ConvertToString(const In* in, size_t length, Decode decode, Encode encode,
                     std::basic_string<Out>& result) {
    size_t units;
    if (!Measure(in, length, decode, encode, units)) return false;
    result.resize(units);
    result.resize(Emit(in, length, decode, encode, result.data(), units));
    return true;
}

}  // namespace

// ---- Code-page text --------------------------------------------------------

std::string ToNarrow(const std::wstring& text) {
    // The text ends at its first NUL, even when the string holds more.
    size_t length = wcsnlen(text.c_str(), text.size());
    std::string out;
    out.reserve(length);
    Utf8Encoder encode;
    char bytes[4];
    for (size_t i = 0; i < length; ++i) {
        uint32_t unit = static_cast<uint32_t>(text[i]);
        char32_t cp = unit;
        // The bound keeps a high surrogate in the last place from pairing with anything; it then
        // falls to the branch below.
        if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
            cp = CombineSurrogates(unit, static_cast<uint32_t>(text[i + 1]));
            ++i;
        } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
            cp = kReplacement;
        }
        out.append(bytes, encode(cp, bytes));
    }
    return out;
}

std::wstring ToWide(const std::string& text) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.c_str());
    size_t length = strnlen(text.c_str(), text.size());
    std::wstring out;
    out.reserve(length);
    Utf16Encoder encode;
    wchar_t units[2];
    size_t i = 0;
    while (i < length) {
        uint32_t b = in[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        // Strict UTF-8: the second byte's range rules out overlong forms,
        // encoded surrogates and values above U+10FFFF. Each ill-formed
        // part (its longest valid start) becomes one U+FFFD.
        size_t need;
        uint32_t cp;
        // low and high bound the next byte; the lead narrows them for the second byte only. E0
        // with low 0xA0, for example, rejects E0 80, whose value would fit a shorter form.
        uint32_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 upward can start no valid sequence; each is
            // replaced alone.
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            // The offending byte is not consumed: in E2 82 41 the loop stops with j at 41, so the
            // output is U+FFFD followed by 'A'.
            if (j >= length || in[j] < low || in[j] > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (in[j] & 0x3Fu);
            low = 0x80;
            high = 0xBF;
        }
        if (!complete) cp = kReplacement;
        out.append(units, encode(cp, units));
        i = j;
    }
    return out;
}

// ---- UTF string forms ------------------------------------------------------

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    // Unlike ToNarrow, this converts past embedded NULs, and a high surrogate without its partner
    // empties the whole result.
    if (!ConvertToString(text.data(), text.size(), Utf16Decoder{}, Utf8Encoder{}, out)) return std::string();
    return out;
}

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    if (!ConvertToString(text.data(), text.size(), Utf8Decoder{}, Utf16Encoder{}, out)) return std::wstring();
    return out;
}

std::string Utf32StringToUtf8(const std::u32string& text) {
    std::string out;
    if (!ConvertToString(text.data(), text.size(), Utf32Decoder{}, Utf8Encoder{}, out)) return std::string();
    return out;
}

std::wstring Utf32ToWide(const char32_t* text) {
    std::wstring out;
    if (!text) return out;
    for (; *text; ++text) {
        char32_t c = *text;
        if (c <= 0xFFFF) {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            out.push_back(HighSurrogate(c));
            out.push_back(LowSurrogate(c));
        }
    }
    return out;
}

std::u32string Utf16ToUtf32String(const wchar_t* text) {
    std::u32string out;
    if (!text) return out;
    while (*text) {
        uint32_t unit = static_cast<uint32_t>(text[0]);
        uint32_t next = static_cast<uint32_t>(text[1]);  // the terminator at worst
        if (IsHighSurrogate(unit) && IsLowSurrogate(next)) {
            out.push_back(CombineSurrogates(unit, next));
            text += 2;
        } else {
            // An unpaired surrogate is kept as its own code point, where Utf16Decoder would refuse
            // an unpaired high one.
            out.push_back(unit);
            ++text;
        }
    }
    return out;
}

// ---- Counting and cutting UTF-8 by characters ------------------------------

bool Utf8Next(std::string::const_iterator& it, const std::string& text, std::string* out) {
    if (it == text.end()) return false;
    unsigned char b = static_cast<unsigned char>(*it);
    size_t n;
    if ((b & 0x80) == 0) {
        n = 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
    } else {
        // The iterator stays put on a bad lead byte, so a caller has to stop or step over it.
        return false;
    }
    size_t left = static_cast<size_t>(text.end() - it);
    // A character cut off by the end is taken as far as it goes and still returns true.
    if (n > left) n = left;
    if (out) out->append(it, it + static_cast<ptrdiff_t>(n));
    it += static_cast<ptrdiff_t>(n);
    return true;
}

bool Utf8Length(const std::string& text, size_t* count) {
    size_t characters = 0;
    bool valid = true;
    // The break skips the increment, so the bad character is not counted: 'a' followed by FF gives
    // 1 and false.
    for (auto it = text.cbegin(); it != text.cend(); ++characters) {
        if (!Utf8Next(it, text)) {
            valid = false;
            break;
        }
    }
    if (count) *count = characters;
    return valid;
}

std::string Utf8Substring(const std::string& text, size_t first, size_t count) {
    auto it = text.cbegin();
    for (size_t i = 0; i < first; ++i) {
        if (it == text.cend()) return std::string();
        if (!Utf8Next(it, text)) return std::string();
    }
    std::string out;
    // Each round takes one character: first 1 and count 2 on 'h', C3 A9, 'l', 'l', 'o' give C3 A9
    // and 'l', three bytes.
    for (size_t i = 0; i < count && it != text.cend(); ++i) {
        // A bad lead byte inside the range discards what was collected; one after the range goes
        // unnoticed.
        if (!Utf8Next(it, text, &out)) return std::string();
    }
    return out;
}

// ---- Buffer converters -----------------------------------------------------

size_t Utf16ToUtf8(const wchar_t* in, size_t length, char** out, size_t* count, bool* error,
                   bool terminate) {
    // The choice of decoder and encoder is all that sets the four converters apart; length counts
    // input units and count output units.
    return ConvertToBuffer(in, length, out, count, error, terminate, Utf16Decoder{}, Utf8Encoder{});
}

size_t Utf32ToUtf8(const char32_t* in, size_t length, char** out, size_t* count, bool* error,
                   bool terminate) {
    return ConvertToBuffer(in, length, out, count, error, terminate, Utf32Decoder{}, Utf8Encoder{});
}

size_t Utf8ToUtf16(const char* in, size_t length, wchar_t** out, size_t* count, bool* error,
                   bool terminate) {
    // A code point above U+FFFF comes out as two units whatever the width of wchar_t, so count can
    // exceed the number of characters.
    return ConvertToBuffer(in, length, out, count, error, terminate, Utf8Decoder{}, Utf16Encoder{});
}

size_t Utf8ToUtf32(const char* in, size_t length, char32_t** out, size_t* count, bool* error,
                   bool terminate) {
    // Each code point is one output unit, so count is the number of characters read.
    return ConvertToBuffer(in, length, out, count, error, terminate, Utf8Decoder{}, Utf32Encoder{});
}
