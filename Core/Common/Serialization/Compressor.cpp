/*
 * Wraps zlib in two forms: one-shot calls that keep nothing between them, and a stream object
 * whose deflate and inflate states live from their first use until the destructor. Both turn
 * zlib's result codes into a byte count or -1. The stream calls share one path: create the state
 * if needed, point it at this call's buffers, run zlib with a sync flush and return the bytes
 * made.
 */
#include "Core/Common/Serialization/Compressor.h"

#include <zlib.h>

#include <new>

#include "Platform/QVCommon/libKal/QVOS.h"

struct StreamCompressor::State {
    z_stream stream{};
};

namespace {

// Called by zlib for its internal memory. One factor is widened first, so the product is formed in
// size_t and does not wrap at 32 bits.
voidpf AllocState(voidpf, uInt items, uInt size) {
    return ::AllocMemory(static_cast<size_t>(items) * size);
}

void FreeState(voidpf, voidpf address) { ::FreeMemory(address); }

// Must run before deflateInit or inflateInit, which already allocate through these callbacks.
void PrepareStream(z_stream& stream) {
    stream.zalloc = AllocState;
    stream.zfree = FreeState;
    stream.opaque = Z_NULL;
}

}  // namespace

int Compressor::LevelOfMode(int mode) {
    switch (mode) {
        case 0:
            return Z_BEST_COMPRESSION;
        case 2:
            return 3;
        case 3:
            return Z_NO_COMPRESSION;
        // Mode 1, which SerializerBinary::Save passes, ends up here.
        default:
            return Z_DEFAULT_COMPRESSION;
    }
}

int Compressor::Compress(const void* source, int sourceLength, void* destination, int capacity, int mode) {
    if (source == nullptr || destination == nullptr || sourceLength < 0 || capacity < 0) return -1;
    uLongf length = static_cast<uLongf>(capacity);
    // On entry length is the room in the destination, on return the bytes written. Output that
    // does not fit is an error, so a caller offering only the source's size learns that nothing
    // was gained.
    const int result = compress2(static_cast<Bytef*>(destination), &length, static_cast<const Bytef*>(source),
                                 static_cast<uLong>(sourceLength), LevelOfMode(mode));
    return result == Z_OK ? static_cast<int>(length) : -1;
}

int Compressor::Uncompress(const void* source, int sourceLength, void* destination, int capacity) {
    if (sourceLength <= 0) return 0;
    if (source == nullptr || destination == nullptr || capacity < 0) return -1;
    uLongf length = static_cast<uLongf>(capacity);
    // This succeeds only on a complete zlib stream. Sync-flushed pieces from StreamCompressor have
    // no end and need its Inflate.
    const int result = uncompress(static_cast<Bytef*>(destination), &length, static_cast<const Bytef*>(source),
                                  static_cast<uLong>(sourceLength));
    return result == Z_OK ? static_cast<int>(length) : -1;
}

StreamCompressor::~StreamCompressor() {
    if (m_deflate) {
        deflateEnd(&m_deflate->stream);
        delete m_deflate;
    }
    if (m_inflate) {
        inflateEnd(&m_inflate->stream);
        delete m_inflate;
    }
}

// Points the stream at this call's input and output with fresh totals.
void StreamCompressor::Prepare(State& state, const void* input, int inputLength, void* output, int capacity) {
    z_stream& stream = state.stream;
    stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(input));
    stream.avail_in = static_cast<uInt>(inputLength);
    stream.next_out = static_cast<Bytef*>(output);
    stream.avail_out = static_cast<uInt>(capacity);
    // Zeroed totals make total_out the count of this call alone, while the compression history in
    // the state carries on.
    stream.total_in = 0;
    stream.total_out = 0;
}

int StreamCompressor::Deflate(const void* input, int inputLength, void* output, int capacity) {
    if (inputLength <= 0) return 0;
    if (input == nullptr || output == nullptr || capacity < 0) return -1;
    if (m_deflate == nullptr) {
        auto* state = new (std::nothrow) State;
        if (state == nullptr) return -1;
        PrepareStream(state->stream);
        if (deflateInit(&state->stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
            delete state;
            return -1;
        }
        // Stored only after a successful init, so the destructor never ends a stream that was not
        // set up.
        m_deflate = state;
    }
    Prepare(*m_deflate, input, inputLength, output, capacity);
    // The sync flush brings out everything taken so far, so the other side can inflate this piece
    // without waiting for the next. An exact fit counts as failure: 20 bytes of output need a
    // capacity of at least 21.
    const int result = deflate(&m_deflate->stream, Z_SYNC_FLUSH);
    // A full output may hold back flushed bytes: the piece would be cut.
    if (result < 0 || m_deflate->stream.avail_in != 0 || m_deflate->stream.avail_out == 0) return -1;
    return static_cast<int>(m_deflate->stream.total_out);
}

int StreamCompressor::Inflate(const void* input, int inputLength, void* output, int capacity) {
    if (input == nullptr || output == nullptr || inputLength < 0 || capacity < 0) return -1;
    if (m_inflate == nullptr) {
        auto* state = new (std::nothrow) State;
        if (state == nullptr) return -1;
        PrepareStream(state->stream);
        if (inflateInit(&state->stream) != Z_OK) {
            delete state;
            return -1;
        }
        m_inflate = state;
    }
    Prepare(*m_inflate, input, inputLength, output, capacity);
    const int result = inflate(&m_inflate->stream, Z_SYNC_FLUSH);
    // Z_NEED_DICT is a positive code, so the test for negative results would miss it.
    if (result < 0 || result == Z_NEED_DICT) return -1;
    return static_cast<int>(m_inflate->stream.total_out);
}
