#pragma once
// The small numeric functions the whole system shares: the CRC-32 update
// that guards package elements and file caches, the 32-bit string-ID hash
// that names registered types and resources, three further string hashes,
// Base64 text coding and a linear congruential random generator with a
// process-wide instance.
//
// Model: the CRC, the hashes and Base64 are pure functions, re-entrant and
// callable from any thread; only the Base64 functions allocate. Nothing here
// logs or fails. A RandomGenerator object belongs to one thread at a time;
// the process-wide generator behind RandomNext and friends may be called
// from any thread (each call advances the shared state atomically).
//
// CRC-32: Crc32Update is the reflected CRC-32 of polynomial 0xEDB88320
// without any inversion: the caller passes its start value (0 for package
// elements and file checksums) and inverts only when it wants the standard
// CRC-32 value (start from 0xFFFFFFFF and invert the result).

#include <cstddef>
#include <cstdint>
#include <string>

// ---- CRC-32 ----------------------------------------------------------------

// The register after `length` bytes of `buffer`; length 0 returns `crc`.
uint32_t Crc32Update(const void* buffer, size_t length, uint32_t crc);
// The same over the bytes of a C string before its NUL (none for null).
uint32_t Crc32UpdateString(const char* text, uint32_t crc);

// ---- String hashes ---------------------------------------------------------
// Characters are taken as signed 8-bit values; arithmetic wraps at 32 bits.

// The string-ID hash: each character's value minus 32 rotated left by
// 5 x position; the absolute value of the result. 0 for null or empty text.
int HashStringId(const char* text);
int HashStringIdStd(const std::string& text);
// djb2 (h = h * 33 + c from 5381), masked to 31 bits; 0 for empty text.
int HashStringDjb2(const std::string& text);
// AP-style hash masked to 31 bits.
int HashStringAP(const std::string& text);
// PJW/ELF hash masked to 31 bits.
int HashStringElf(const std::string& text);

// ---- Base64 ----------------------------------------------------------------

// Standard alphabet, '=' padding, no line breaks.
std::string Base64Encode(const void* buffer, size_t length);
std::string Base64EncodeString(const std::string& bytes);
// Decodes up to the first '=' or the first character outside the alphabet
// (spaces and line breaks end the text too); a final group of 2 or 3
// characters gives 1 or 2 bytes, a single leftover character nothing.
std::string Base64Decode(const std::string& text);
// True for letters, digits, '+' and '/'.
bool IsBase64Char(char c);

// ---- Random numbers --------------------------------------------------------

// Linear congruential generator: state = state * 1103515245 + 12345, the
// value (state >> 10) & 0x7FFF.
class RandomGenerator {
public:
    explicit RandomGenerator(uint32_t seed = 0) : m_state(seed) {}

    void SetSeed(uint32_t seed) { m_state = seed; }
    void Reset() { m_state = 0; }
    uint32_t State() const { return m_state; }

    // The next value in 0..32767.
    int Next();
    // An integer in [a, b]; 0 without advancing when a == b + 1.
    int NextInRange(int a, int b);
    // a + (b - a) * value / 32767: both ends are reachable.
    float NextFloat(float a, float b);
    double NextDouble(double a, double b);

private:
    uint32_t m_state;
};

// The same four on the process-wide generator, seeded once from the
// calendar time in seconds.
int RandomNext();
int RandomInRange(int a, int b);
float RandomFloat(float a, float b);
double RandomDouble(double a, double b);
// Sets the process-wide state, for runs that must repeat.
void RandomSetSeed(uint32_t seed);
// The largest value Next gives: 0x7FFF.
inline constexpr int RandomMax() { return 0x7FFF; }
