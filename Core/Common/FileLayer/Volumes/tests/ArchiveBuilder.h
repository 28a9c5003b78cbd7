#pragma once
// Builds sector archives byte by byte for tests and fuzz seeds, valid or
// damaged on purpose: the header's sector count, the sectors, the file table
// and the chain table are each given as they should appear.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/Volumes/TableBytes.h"

namespace voltest {

struct ArchiveEntry {
    std::string name;
    uint32_t firstSector = 0;
    uint32_t size = 0;
    uint32_t created = 0;
    uint32_t modified = 0;
};

struct ArchiveSpec {
    uint32_t headerSectors = 0;
    // Sector contents (each padded to 2048 bytes).
    std::vector<std::string> sectors;
    // The file count written (entries.size() unless set).
    int64_t fileCount = -1;
    std::vector<ArchiveEntry> entries;
    // The chain count written (chain.size() unless set).
    int64_t chainCount = -1;
    std::vector<int32_t> chain;
};

inline std::vector<uint8_t> BuildArchive(const ArchiveSpec& spec) {
    TableWriter out;
    out.Bytes("_ASD", 4);
    out.U32(spec.headerSectors);
    for (const std::string& sector : spec.sectors) {
        std::string padded = sector;
        padded.resize(2048, '\0');
        out.Bytes(padded.data(), padded.size());
    }
    out.U32(static_cast<uint32_t>(spec.fileCount >= 0 ? spec.fileCount : static_cast<int64_t>(spec.entries.size())));
    for (const ArchiveEntry& entry : spec.entries) {
        out.U16(static_cast<uint16_t>(entry.name.size()));
        out.Bytes(entry.name.data(), entry.name.size());
        for (uint32_t field : {entry.created, entry.modified, 0u, 0u, entry.firstSector, entry.size}) out.U32(field);
    }
    out.U32(static_cast<uint32_t>(spec.chainCount >= 0 ? spec.chainCount : static_cast<int64_t>(spec.chain.size())));
    for (int32_t link : spec.chain) out.U32(static_cast<uint32_t>(link));
    return out.Result();
}

// A valid archive of two files: "a" (3000 bytes over sectors 0 and 2) and
// "dir/b" (5 bytes in sector 1); sector 3 is free.
inline ArchiveSpec TwoFileArchive() {
    ArchiveSpec spec;
    spec.headerSectors = 4;
    spec.sectors = {std::string(2048, 'A'), "hello", std::string(952, 'C'), ""};
    spec.entries = {{"a", 0, 3000, 100, 200}, {"dir/b", 1, 5, 300, 400}};
    spec.chain = {2, -2, -2, -1};
    return spec;
}

}  // namespace voltest
