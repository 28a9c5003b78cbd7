#include "Core/Common/Debug/Debugger.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace {

void DefaultDebuggerOutput(const char* text) {
    if (text == nullptr || !IsDebuggerAttached()) {
        return;
    }
    // Written past the stream: the crash report comes through here while the
    // crashed thread may hold standard error's lock for good.
    QV_OS::WriteAll(STDERR_FILENO, text, std::strlen(text));
}

std::atomic<DebuggerOutputFunction> g_debuggerOutput{&DefaultDebuggerOutput};

}  // namespace

bool IsDebuggerAttached() {
    // Read with plain system calls: the crash filter asks from a state in
    // which the heap may be unusable.
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    size_t length = 0;
    while (length < sizeof(buffer) - 1) {
        ssize_t got = ::read(fd, buffer + length, sizeof(buffer) - 1 - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    buffer[length] = '\0';
    const char* line = std::strstr(buffer, "TracerPid:");
    if (line == nullptr) {
        return false;
    }
    line += std::strlen("TracerPid:");
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return *line >= '1' && *line <= '9';
}

void OutputToDebugger(const char* text) {
    g_debuggerOutput.load(std::memory_order_acquire)(text);
}

DebuggerOutputFunction SetDebuggerOutputFunction(DebuggerOutputFunction function) {
    return g_debuggerOutput.exchange(function ? function : &DefaultDebuggerOutput,
                                     std::memory_order_acq_rel);
}

void BreakIntoDebugger() {
    std::raise(SIGTRAP);
}
