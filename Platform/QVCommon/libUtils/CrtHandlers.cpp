// The handler of pure virtual calls. It replaces the C++ run time's, which
// prints a message and terminates; until InstallCrtHandlers runs it does
// the same, afterwards it throws PureVirtualCallException.

#include "Platform/QVCommon/libUtils/CrashFilter.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace {
std::atomic<bool> g_throwOnPureCall{false};
}  // namespace

void InstallCrtHandlers() {
    g_throwOnPureCall = true;
}

extern "C" void __cxa_pure_virtual() {
    if (g_throwOnPureCall.load()) {
        throw PureVirtualCallException{};
    }
    std::fputs("pure virtual method called\n", stderr);
    std::terminate();
}
