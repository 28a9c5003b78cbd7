#pragma once
// What the patcher and the download session ask of a local target file.
// The patcher: its size and last-write time in one query (the CRC cache's
// test), and its whole-file CRC-32 read in large blocks (the validation's).
// The session, before it downloads a request: an open target's size, its
// whole or a range's CRC-32 and its write time (OpenTarget). Paths take '\\'
// as '/' in the patcher's queries; OpenTarget takes the path as the OS layer
// does.
//
// Threads: any; nothing is shared, and an OpenTarget is used by one thread
// at a time. Failure: false (missing, not a regular file, unreadable, or
// above 4 GiB for the CRC); an OpenTarget that did not open answers
// IsOpen() false.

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

// A target held open for reading (shared, not inherited) while the session
// checks whether it is already current; closed with the object.
class OpenTarget {
public:
    explicit OpenTarget(const std::string& path);
    ~OpenTarget();
    OpenTarget(const OpenTarget&) = delete;
    OpenTarget& operator=(const OpenTarget&) = delete;

    bool IsOpen() const;
    // The size in bytes; -1 when it can't be read.
    int64_t Size() const;
    // Whether the whole file's CRC-32 is `expected`.
    bool CrcIs(uint32_t expected) const;
    // Whether the CRC-32 of `length` bytes at `offset` is `expected`.
    bool RangeCrcIs(uint32_t offset, uint32_t length, uint32_t expected) const;
    // The last-write time as the OS layer gives it; 0 when it can't be read.
    uint64_t WriteTime() const;

private:
    int m_handle;  // the OS layer's file handle
};

}  // namespace target_file
