#pragma once
// Reading the process's memory map (/proc/self/maps) line by line.
//
// The crash filter reads the map while another thread of the process is
// stopped in a crash, possibly holding the heap's lock, so the reader uses
// plain system calls and a buffer of its own and never allocates.
//
// Threads: one reader belongs to one thread. The map may change while it is
// read (other threads map and unmap memory); each line is a consistent entry.

#include <cstdint>

struct MemoryMapping {
    enum : uint32_t { kRead = 1, kWrite = 2, kExecute = 4, kShared = 8 };

    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;   // offset in the mapped file
    uint64_t inode = 0;
    uint32_t flags = 0;
    char path[1024] = {};  // file path or "[heap]", "[stack]", ...; empty for anonymous memory
};

class MemoryMapReader {
public:
    MemoryMapReader();
    ~MemoryMapReader();
    MemoryMapReader(const MemoryMapReader&) = delete;
    MemoryMapReader& operator=(const MemoryMapReader&) = delete;

    // False when the map could not be opened.
    bool IsOpen() const { return m_fd >= 0; }

    // Reads the next mapping; false at the end.
    bool Next(MemoryMapping& mapping);

private:
    bool ReadLine(char* line, int capacity);

    int m_fd = -1;
    char m_buffer[8192];
    int m_length = 0;
    int m_position = 0;
};

// Finds the mapping that holds an address; false when none does.
bool FindMemoryMapping(uint64_t address, MemoryMapping& mapping);
