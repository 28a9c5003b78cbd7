/*
 * Turns the text of /proc/self/maps into MemoryMapping entries with plain open, read and close
 * calls and its own number parsing. Next takes one line from ReadLine, which refills the reader's
 * buffer when it runs dry, and moves a pointer through the fields from left to right. The parse
 * helpers return the place where they stopped, so their calls must keep the order of the fields.
 * FindMemoryMapping starts a fresh reader for its search.
 */
#include "Platform/QVCommon/libUtils/MemoryMaps.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stops at the first character that is no hex digit, the closing zero included. "1f-" gives 1 * 16
// + 15 = 31 and a pointer to the '-'.
const char* ParseHex(const char* text, uint64_t& value) {
    value = 0;
    for (;; ++text) {
        const char c = *text;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value = value * 16 + static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return text;
        }
    }
}

const char* ParseDecimal(const char* text, uint64_t& value) {
    value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        ++text;
    }
    return text;
}

const char* SkipBlanks(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

const char* SkipField(const char* text) {
    while (*text != '\0' && *text != ' ' && *text != '\t') {
        ++text;
    }
    return SkipBlanks(text);
}

}  // namespace

MemoryMapReader::MemoryMapReader() {
    m_fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
}

MemoryMapReader::~MemoryMapReader() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool MemoryMapReader::ReadLine(char* line, int capacity) {
    int used = 0;
    for (;;) {
        // A line may span two blocks, so used keeps its count across a refill.
        if (m_position == m_length) {
            if (m_fd < 0) {
                return false;
            }
            ssize_t got;
            do {
                got = ::read(m_fd, m_buffer, sizeof(m_buffer));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                line[used] = '\0';
                return used > 0;
            }
            m_length = static_cast<int>(got);
            m_position = 0;
        }
        const char c = m_buffer[m_position++];
        if (c == '\n') {
            line[used] = '\0';
            return true;
        }
        // Characters beyond the capacity are dropped but still consumed, so the next call begins
        // at a new line.
        if (used < capacity - 1) {
            line[used++] = c;
        }
    }
}

bool MemoryMapReader::Next(MemoryMapping& mapping) {
    char line[sizeof(mapping.path) + 128];
    while (ReadLine(line, sizeof(line))) {
        // start-end perms offset dev inode path
        const char* p = ParseHex(line, mapping.start);
        if (*p != '-') {
            continue;
        }
        p = ParseHex(p + 1, mapping.end);
        p = SkipBlanks(p);
        mapping.flags = 0;
        if (p[0] == 'r') mapping.flags |= MemoryMapping::kRead;
        // The earlier characters are tested first so that a short line is not read past its
        // closing zero. "r-xp" gives 1 + 4 = 5.
        if (p[0] != '\0' && p[1] == 'w') mapping.flags |= MemoryMapping::kWrite;
        if (p[0] != '\0' && p[1] != '\0' && p[2] == 'x') mapping.flags |= MemoryMapping::kExecute;
        if (p[0] != '\0' && p[1] != '\0' && p[2] != '\0' && p[3] == 's') {
            mapping.flags |= MemoryMapping::kShared;
        }
        p = SkipField(p);
        p = SkipBlanks(ParseHex(p, mapping.offset));
        p = SkipField(p);  // device
        p = SkipBlanks(ParseDecimal(p, mapping.inode));
        int length = 0;
        while (p[length] != '\0' && length < static_cast<int>(sizeof(mapping.path)) - 1) {
            mapping.path[length] = p[length];
            ++length;
        }
        mapping.path[length] = '\0';
        return true;
    }
    return false;
}

bool FindMemoryMapping(uint64_t address, MemoryMapping& mapping) {
    MemoryMapReader reader;
    while (reader.Next(mapping)) {
        // The end is exclusive. After a false result, mapping may hold an entry that does not
        // match.
        if (address >= mapping.start && address < mapping.end) {
            return true;
        }
    }
    return false;
}
