/*
 * Computes checksums, string hashes, Base64 text and pseudo-random numbers. Apart from the random
 * part, each function works only on its arguments. Both kinds of random generator run the same two
 * helpers: Advance steps a 32-bit state and ValueOf cuts a 15-bit value out of it. A
 * RandomGenerator steps its own member, while the free functions step one shared atomic through
 * GlobalNext. InRange then folds a value into an integer range, and its callers must rule out an
 * empty range first.
 */
#include "Core/Common/Utility/Hash.h"

#include <libdeflate.h>

#include <atomic>
#include <cstring>
#include <ctime>

// ---- CRC-32 ----------------------------------------------------------------

uint32_t Crc32Update(const void* buffer, size_t length, uint32_t crc) {
    if (length == 0 || !buffer) return crc;
    // libdeflate computes the standard CRC-32, which inverts the register on
    // the way in and out; undoing both inversions gives the plain table
    // update, at the speed of its carry-less-multiply folding.
    return ~libdeflate_crc32(~crc, buffer, length);
}

// Because the register goes in and comes out uninverted, a text can be hashed in pieces by passing
// each result on as the next call's crc.
uint32_t Crc32UpdateString(const char* text, uint32_t crc) {
    if (!text) return crc;
    return Crc32Update(text, strlen(text), crc);
}

// ---- String hashes ---------------------------------------------------------

namespace {

// A character's signed value in 32-bit unsigned arithmetic.
uint32_t SignedChar(char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); }

// Clears the sign bit, so the int is never negative.
int Mask31(uint32_t h) { return static_cast<int>(h & 0x7FFFFFFF); }

}  // namespace

// For "AB" the values are 33 and 34, and the result is 33 ^ (34 << 5) = 1121. A space has value 0,
// so trailing spaces do not change the hash.
int HashStringId(const char* text) {
    if (!text || !*text) return 0;
    uint32_t h = 0;
    int shift = 0;       // left shift of this character's value
    int rightShift = 32; // the right shift that brings back what fell off
    for (; *text; ++text) {
        int32_t v = static_cast<signed char>(*text) - 32;
        h ^= static_cast<uint32_t>(v) << shift;
        // From here on shift is 25 to 31 and rightShift is 32 - shift, so both shifts stay within
        // the width of the type. At shift 30 the value also enters as v >> 2.
        if (shift > 24) {
            h ^= static_cast<uint32_t>(v >> rightShift);  // arithmetic shift
            // The step of 5 below would take shift past 31, so both counts go back by one turn
            // first: 30 becomes -2 and then 3, while rightShift goes from 2 to 34 and then 29.
            if (shift > 26) {
                shift -= 32;
                rightShift += 32;
            }
        }
        shift += 5;
        rightShift -= 5;
    }
    int32_t result = static_cast<int32_t>(h);
    // The absolute value; 0x80000000 has none and stays as it is.
    if (result < 0 && h != 0x80000000u) result = -result;
    return result;
}

// Stops at the first NUL inside the string, whereas the three hashes below run over its full size.
int HashStringIdStd(const std::string& text) { return HashStringId(text.c_str()); }

// "a" gives 5381 * 33 + 97 = 177670. Empty text returns 0 and not the start value 5381.
int HashStringDjb2(const std::string& text) {
    if (text.empty()) return 0;
    uint32_t h = 5381;
    for (char c : text) h = h * 33 + SignedChar(c);
    return Mask31(h);
}

// Even and odd positions mix differently, so the index counts from 0 and must not restart within a
// text. Empty text leaves h at 0.
int HashStringAP(const std::string& text) {
    uint32_t h = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = SignedChar(text[i]);
        if (i % 2 == 0) {
            h += (h << 7) ^ c ^ (h >> 3);
        } else {
            h += ~((h << 11) ^ c ^ (h >> 5));
        }
    }
    return Mask31(h);
}

int HashStringElf(const std::string& text) {
    uint32_t h = 0;
    for (char c : text) {
        h = (h << 4) + SignedChar(c);
        // The top four bits would be lost by the next shift, so they are folded into bits 4 to 7
        // and then cleared. After each round h is below 2^28.
        uint32_t g = h & 0xF0000000u;
        if (g) h = (h ^ (g >> 24)) & ~g;
    }
    return Mask31(h);
}

// ---- Base64 ----------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character, the inverse of kAlphabet; -1 for anything else, including '='.
int Base64Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool IsBase64Char(char c) { return Base64Index(c) >= 0; }

// Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
std::string Base64Encode(const void* buffer, size_t length) {
    std::string out;
    if (!buffer || length == 0) return out;
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    // One or two bytes remain; the absent ones count as zero bits and their characters become '='.
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    size_t left = length - i;
    if (left > 0) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (left == 2) group |= uint32_t{in[i + 1]} << 8;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64EncodeString(const std::string& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

std::string Base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int have = 0;
    for (char c : text) {
        int index = Base64Index(c);
        if (index < 0) break;  // '=' or any other character ends the text
        group = (group << 6) | static_cast<uint32_t>(index);
        if (++have == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            have = 0;
        }
    }
    // A final group of 2 or 3 characters holds 1 or 2 whole bytes.
    if (have == 2) {
        // Two characters carry 12 bits, of which the low 4 are padding. "TQ" is 19 * 64 + 16 =
        // 1232, and 1232 >> 4 is 77, the letter M.
        out.push_back(static_cast<char>(group >> 4));
    } else if (have == 3) {
        // Three characters carry 18 bits: two bytes above 2 padding bits.
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

// ---- Random numbers --------------------------------------------------------

namespace {

uint32_t Advance(uint32_t state) { return state * 1103515245u + 12345u; }
// Takes bits 10 to 24, since the low bits of such a generator repeat after short periods. Seed 0
// steps to 12345, whose value is 12.
int ValueOf(uint32_t state) { return static_cast<int>((state >> 10) & 0x7FFF); }

// Needs b + 1 != a, or the remainder would divide by zero. With a = 3, b = 7 and value 12 the
// range is 5 and the result 3 + 2 = 5. As value is at most 32767, a wider range is reached only up
// to a + 32767.
int InRange(int a, int b, int value) {
    // The range is computed in 64 bits so that no pair of ints overflows;
    // with b < a - 1 it is negative and the remainder keeps value's sign,
    // as a signed division gives it.
    int64_t range = int64_t{b} - int64_t{a} + 1;
    int64_t result = int64_t{a} + int64_t{value} % range;
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
}

// The static is built on first use, under the language's guard against concurrent initialisation,
// so the first caller on any thread finds it seeded.
std::atomic<uint32_t>& GlobalState() {
    static std::atomic<uint32_t> state{static_cast<uint32_t>(time(nullptr))};
    return state;
}

// Advances the process-wide state; the new state's value.
int GlobalNext() {
    std::atomic<uint32_t>& state = GlobalState();
    uint32_t current = state.load(std::memory_order_relaxed);
    uint32_t next;
    // A failed exchange reloads current, so next is worked out again from the newer state and no
    // two calls take the same step. Relaxed order is enough because the state guards no other
    // data.
    do {
        next = Advance(current);
    } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return ValueOf(next);
}

}  // namespace

int RandomGenerator::Next() {
    m_state = Advance(m_state);
    return ValueOf(m_state);
}

int RandomGenerator::NextInRange(int a, int b) {
    // Compared in 64 bits because b + 1 would overflow for the largest int.
    if (int64_t{a} == int64_t{b} + 1) return 0;
    return InRange(a, b, Next());
}

float RandomGenerator::NextFloat(float a, float b) {
    return a + (b - a) * static_cast<float>(Next()) / static_cast<float>(RandomMax());
}

double RandomGenerator::NextDouble(double a, double b) {
    return a + (b - a) * static_cast<double>(Next()) / static_cast<double>(RandomMax());
}

int RandomNext() { return GlobalNext(); }

int RandomInRange(int a, int b) {
    if (int64_t{a} == int64_t{b} + 1) return 0;
    return InRange(a, b, GlobalNext());
}

float RandomFloat(float a, float b) {
    return a + (b - a) * static_cast<float>(GlobalNext()) / static_cast<float>(RandomMax());
}

double RandomDouble(double a, double b) {
    return a + (b - a) * static_cast<double>(GlobalNext()) / static_cast<double>(RandomMax());
}

// Fixes the sequence of values from here on; with several threads drawing, which one gets which
// value still depends on their timing.
void RandomSetSeed(uint32_t seed) { GlobalState().store(seed, std::memory_order_relaxed); }
