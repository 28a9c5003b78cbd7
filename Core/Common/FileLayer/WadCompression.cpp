/*
 * Turns element bytes into zlib streams and back. MemDeflate picks its level through ZLibLevelOf,
 * compresses into a buffer sized for the worst case and can then cut it to fit, while MemInflate
 * fills a buffer the caller provides. Both pass a failing zlib status to LogZLibError and keep no
 * state between calls.
 */
#include "Core/Common/FileLayer/WadCompression.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "Platform/QVCommon/libLog/Log.h"

int ZLibLevelOf(int compressionType) {
    switch (compressionType) {
        case 0: return 0;
        case 2: return 1;
        case 3: return 9;
        default: return Z_DEFAULT_COMPRESSION;
    }
}

void LogZLibError(int status) {
    switch (status) {
        case Z_BUF_ERROR:
            QV_LOG(LL_Error, "WAD_ELEM", "LogZLibError", "ZLIB ERROR: %d (Output buffer too small)", status);
            break;
        case Z_MEM_ERROR:
            QV_LOG(LL_Error, "WAD_ELEM", "LogZLibError", "ZLIB ERROR: %d (Not enough memory)", status);
            break;
        case Z_DATA_ERROR:
            QV_LOG(LL_Error, "WAD_ELEM", "LogZLibError", "ZLIB ERROR: %d (Input data corrupted)", status);
            break;
        default:
            QV_LOG(LL_Error, "WAD_ELEM", "LogZLibError", "ZLIB ERROR: %d", status);
            break;
    }
}

bool MemDeflate(const void* data, uint32_t length, int compressionType, bool exactSize, uint8_t** out,
                uint32_t* outLength) {
    *out = nullptr;
    *outLength = 0;
    // Room for incompressible input, as zlib's own bound gives it; the
    // writers' rule of length + length / 10 + 12 is kept as the floor.
    uLongf capacity = static_cast<uLongf>(static_cast<double>(length) + static_cast<double>(length) / 10.0 + 12.0);
    // The larger bound wins: 1000 bytes give 1112 by the writers' rule, and compressBound replaces
    // that only where it asks for more.
    if (capacity < compressBound(length)) capacity = compressBound(length);
    auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) {
        QV_LOG(LL_Error, "WAD_ELEM", "MemDeflate", "MemDeflate: Out of RAM");
        return false;
    }
    // capacity goes in as the room available and comes back as the length produced, which the
    // steps below rely on.
    const int status = compress2(buffer, &capacity, static_cast<const Bytef*>(data), length,
                                 ZLibLevelOf(compressionType));
    if (status != Z_OK) {
        LogZLibError(status);
        std::free(buffer);
        return false;
    }
    if (exactSize) {
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is asked for.
        auto* exact = static_cast<uint8_t*>(std::malloc(capacity > 0 ? capacity : 1));
        if (exact == nullptr) {
            QV_LOG(LL_Error, "WAD_ELEM", "MemDeflate", "MemDeflate: realloc failure");
            std::free(buffer);
            return false;
        }
        std::memcpy(exact, buffer, capacity);
        std::free(buffer);
        buffer = exact;
    }
    *out = buffer;
    *outLength = static_cast<uint32_t>(capacity);
    return true;
}

bool MemInflate(const void* compressed, uint32_t compressedLength, uint8_t* out, uint32_t* length) {
    // uLongf can be wider than uint32_t, so zlib works on a local copy; on failure *length keeps
    // its old value, though out may be partly written.
    uLongf produced = *length;
    const int status = uncompress(out, &produced, static_cast<const Bytef*>(compressed), compressedLength);
    if (status != Z_OK) {
        LogZLibError(status);
        return false;
    }
    *length = static_cast<uint32_t>(produced);
    return true;
}
