/*
 * Keeps one replaceable function pointer through which a question is asked, starting with a
 * fallback that prints the question and answers it without waiting for anyone. The pointer is
 * never null, so callers go through it with no check and no lock.
 */
#include "Core/Common/Debug/AskUser.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace {

void WriteToStandardError(const std::string& line) { QV_OS::WriteAll(STDERR_FILENO, line.data(), line.size()); }

std::atomic<AskUserFunction> g_askUser{&AskUserOnStandardError};

}  // namespace

AskAnswer AskUserOnStandardError(const char* text, const char* caption, AskButtons buttons) {
    // Written past the stream: the crash filter asks while the crashed
    // thread may hold standard error's lock for good.
    WriteToStandardError(std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n");
    // A yes-or-no question gets Yes here without anyone having seen it.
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
    // Null becomes the default before the exchange, so other threads never load an empty pointer.
    return g_askUser.exchange(function ? function : &AskUserOnStandardError,
                              std::memory_order_acq_rel);
}
