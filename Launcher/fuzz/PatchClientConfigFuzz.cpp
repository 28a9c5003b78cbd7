// Loads "PatchConfig.xml" from the fuzzer's bytes, through the file the
// configuration reads in the launcher.

#include "Launcher/PatchClientConfig.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

namespace {

// One file per process, rewritten for every input and removed at exit; in
// memory (/dev/shm) where there is one, which runs ten times as fast. The
// exit handler reads a plain array: a static string is destroyed before a
// handler registered while it was being made runs.
char g_inputPath[64];

const std::string& InputPath() {
    static const std::string path = [] {
        std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        name += "/qvfuzz-PatchConfig-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd >= 0) close(fd);
        std::snprintf(g_inputPath, sizeof(g_inputPath), "%s", name.c_str());
        std::atexit([] { unlink(g_inputPath); });
        return name;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputPath();
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    PatchClientConfig config;
    config.LoadFile(path.c_str());
    return 0;
}
