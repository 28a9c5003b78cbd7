#pragma once
// The random source of the session layer: one generator per thread, kept in
// the per-thread slot "PTD RNG" and created on first use in a thread (a
// Crypto++ RandomPool into which 32 bytes of the operating system's
// non-blocking random source are mixed). The generator lives until its
// thread ends; only its own thread may use it.
//
// When the operating system's source fails, no generator is made:
// GetThreadRandom throws a CryptoPP::Exception (a later call tries again).
// There is no weaker fallback, so nothing ever draws keys from a guessable
// source.
//
// The operating system's source is replaceable for tests (SetOSRandomSource);
// the record filters draw their per-record seeds from it too.

#include <cstddef>
#include <cstdint>

#include <cryptopp/cryptlib.h>

// The calling thread's generator, created on first use. Throws a
// CryptoPP::Exception when it cannot be made.
CryptoPP::RandomNumberGenerator& GetThreadRandom();

// A uniformly drawn number in [minimum, maximum] from the calling thread's
// generator. Throws as GetThreadRandom does.
uint32_t RandomWord32(uint32_t minimum, uint32_t maximum);

// Fills `size` bytes from the operating system's source: false when it
// cannot.
using OSRandomSource = bool (*)(uint8_t* output, size_t size);
bool ReadOSRandom(uint8_t* output, size_t size);
// Replaces the operating system's source (null restores it); returns the one
// replaced. Process-wide.
OSRandomSource SetOSRandomSource(OSRandomSource source);

// Fills `size` bytes from the operating system's source; throws a
// CryptoPP::Exception when it cannot.
void ReadOSRandomOrThrow(uint8_t* output, size_t size);
