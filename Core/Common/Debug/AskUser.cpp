#include "Core/Common/Debug/AskUser.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

void WriteToStandardError(const std::string& line) {
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
}

std::atomic<AskUserFunction> g_askUser{&AskUserOnStandardError};

}  // namespace

AskAnswer AskUserOnStandardError(const char* text, const char* caption, AskButtons buttons) {
    // Written past the stream: the crash filter asks while the crashed
    // thread may hold standard error's lock for good.
    WriteToStandardError(std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n");
    switch (buttons) {
        case AskButtons::kAbortRetryIgnore:
            return AskAnswer::kAbort;
        case AskButtons::kYesNo:
            return AskAnswer::kYes;
        case AskButtons::kOk:
            break;
    }
    return AskAnswer::kOk;
}

AskAnswer AskUser(const char* text, const char* caption, AskButtons buttons) {
    return g_askUser.load(std::memory_order_acquire)(text, caption, buttons);
}

AskUserFunction SetAskUserFunction(AskUserFunction function) {
    return g_askUser.exchange(function ? function : &AskUserOnStandardError,
                              std::memory_order_acq_rel);
}
