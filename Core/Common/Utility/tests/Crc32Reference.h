#pragma once
// The plain byte-at-a-time CRC-32 table loop, the reference that the fast
// Crc32Update is checked and measured against.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvtest {

inline const std::array<uint32_t, 256>& Crc32ReferenceTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// For each byte b: crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]; no inversion.
inline uint32_t Crc32Reference(const void* buffer, size_t length, uint32_t crc) {
    const std::array<uint32_t, 256>& table = Crc32ReferenceTable();
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

}  // namespace qvtest
