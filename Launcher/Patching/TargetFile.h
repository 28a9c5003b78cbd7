#pragma once
// What the patcher asks of a local target file: its size and last-write
// time in one query (the CRC cache's test), and its whole-file CRC-32 read
// in large blocks (the validation's). Paths take '\\' as '/'.
//
// Threads: any; nothing is shared. Failure: false (missing, not a regular
// file, unreadable, or above 4 GiB for the CRC).

#include <cstdint>
#include <string>

namespace target_file {

struct Info {
    uint64_t size = 0;
    uint64_t writeTimeMs = 0;  // milliseconds since 1970, as the download engines record it
};

// True for a regular file, with its size and write time.
bool Query(const std::string& path, Info& info);
// The CRC-32 (register from 0, no inversion) of the whole file, with the
// size and write time of the file read; false when it can't be read whole.
bool Checksum(const std::string& path, uint32_t& crc, Info& info);

}  // namespace target_file
