// The target file queries on Linux: one statx for the size and write time;
// reads of 1 MiB for the CRC.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/TargetFile.h"

namespace target_file {

namespace {

constexpr size_t kBlock = 1 << 20;

// Nanoseconds are cut to whole milliseconds: 5 s and 1999999 ns give 5001.
uint64_t Ms(const struct statx_timestamp& t) {
    return static_cast<uint64_t>(t.tv_sec * 1000 + static_cast<int64_t>(t.tv_nsec / 1000000));
}

std::string Native(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Anything but a regular file is refused before info is touched.
bool FromStatx(const struct statx& st, Info& info) {
    if (!S_ISREG(st.stx_mode)) return false;
    info.size = st.stx_size;
    info.writeTimeMs = Ms(st.stx_mtime);
    return true;
}

}  // namespace

bool Query(const std::string& path, Info& info) {
    struct statx st {};
    if (statx(AT_FDCWD, Native(path).c_str(), 0, STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) != 0) return false;
    return FromStatx(st, info);
}

bool Checksum(const std::string& path, uint32_t& crc, Info& info) {
    const int fd = open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct statx st {};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor, so size and time belong to
    // the file being read even if its name is replaced meanwhile. The size limit keeps the CRC to
    // files below 4 GiB.
    bool ok = statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) == 0 && FromStatx(st, info) &&
              info.size < 0x100000000ull;
    if (ok) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlock]);
        uint64_t remaining = info.size;
        crc = 0;
        while (ok && remaining > 0) {
            // No more is read than the size seen at the start: bytes appended later are ignored,
            // while a file that got shorter gives 0 before remaining reaches 0 and fails.
            const ssize_t got = read(fd, buffer.get(), std::min<uint64_t>(kBlock, remaining));
            if (got <= 0) {
                ok = false;
                break;
            }
            crc = Crc32Update(buffer.get(), static_cast<size_t>(got), crc);
            remaining -= static_cast<uint64_t>(got);
        }
    }
    close(fd);
    return ok;
}

}  // namespace target_file
