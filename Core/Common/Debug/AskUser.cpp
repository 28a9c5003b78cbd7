#include "Core/Common/Debug/AskUser.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<AskUserFunction> g_askUser{&AskUserOnStandardError};

}  // namespace

AskAnswer AskUserOnStandardError(const char* text, const char* caption, AskButtons buttons) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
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
