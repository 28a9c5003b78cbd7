#pragma once
// zlib compression of package elements.
//
// Compression types (the package writers' choices): 0 stored blocks (zlib
// level 0), 2 fastest (1), 3 best (9), any other value zlib's default (-1).
// Buffers handed out come from malloc; the caller frees them. Failures are
// logged at LL_Error (category "WAD_ELEM") and give false.

#include <cstdint>

// Compresses `length` bytes into a new buffer (one zlib stream, as compress2
// writes it). With `exactSize` the buffer is cut to the produced length.
bool MemDeflate(const void* data, uint32_t length, int compressionType, bool exactSize, uint8_t** out,
                uint32_t* outLength);
// Inflates one zlib stream into `out`, which holds `*length` bytes; on
// success `*length` is the produced length.
bool MemInflate(const void* compressed, uint32_t compressedLength, uint8_t* out, uint32_t* length);
// Logs a zlib status with its meaning.
void LogZLibError(int status);
// The zlib level of a compression type.
int ZLibLevelOf(int compressionType);
