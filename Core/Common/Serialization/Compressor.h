#pragma once
// The object model's two zlib wrappers.
//
// Compressor: one-shot compression with the level chosen by a mode number
// (0: best, 2: level 3, 3: stored, anything else zlib's default), and
// one-shot decompression. StreamCompressor: a deflate and an inflate state
// that persist across calls, each call a sync flush, so the pieces of several
// Deflate calls inflate as one stream through one Inflate state.
//
// Results are byte counts, -1 on any zlib error (a destination too small
// among them); nothing is logged. Neither object is shared between threads.

#include <cstdint>

class Compressor {
public:
    virtual ~Compressor() = default;
    // The compressed length in `destination`, or -1.
    virtual int Compress(const void* source, int sourceLength, void* destination, int capacity, int mode);
    // The uncompressed length, 0 for an empty source, or -1.
    virtual int Uncompress(const void* source, int sourceLength, void* destination, int capacity);

    // The zlib level of a mode.
    static int LevelOfMode(int mode);
};

class StreamCompressor {
public:
    StreamCompressor() = default;
    StreamCompressor(const StreamCompressor&) = delete;
    StreamCompressor& operator=(const StreamCompressor&) = delete;
    // Ends and frees both states.
    virtual ~StreamCompressor();

    // The bytes produced when all input was taken and the flush completed
    // (room was left in the output), 0 for no input, else -1.
    virtual int Deflate(const void* input, int inputLength, void* output, int capacity);
    // The bytes produced, or -1.
    virtual int Inflate(const void* input, int inputLength, void* output, int capacity);

private:
    struct State;
    static void Prepare(State& state, const void* input, int inputLength, void* output, int capacity);
    State* m_deflate = nullptr;
    State* m_inflate = nullptr;
};
