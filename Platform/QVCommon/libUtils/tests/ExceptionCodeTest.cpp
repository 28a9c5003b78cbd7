/*
 * Checks how POSIX signals are translated into Windows-style exception codes, and how those codes
 * are turned into names. The first test feeds each code from ExceptionCodeFromSignal straight into
 * GetExceptionName, so a table row covers both functions. The second looks up names by code alone,
 * for codes that no signal row yields.
 */
#include "Platform/QVCommon/libUtils/ExceptionCode.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

struct SignalCase {
    int signal;
    // The si_code value, which has meaning only together with the signal: on Linux SEGV_MAPERR,
    // FPE_INTDIV and ILL_ILLOPC are all 1.
    int reason;
    // Decides between two codes for the same SIGSEGV: SEGV_ACCERR expects 0xC0000005 with false
    // and 0xC00000FD with true.
    bool nearStackPointer;
    uint32_t code;
    const char* name;
};

TEST(ExceptionCodeTest, SignalsMapToTheCodesThatNameTheSameFault) {
    // The last row is the case without a counterpart: SIGTERM must give code 0, and code 0 must
    // give an empty name, not null.
    const SignalCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_ACCERR, false, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SI_KERNEL, false, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_ACCERR, true, 0xC00000FD, "STACK_OVERFLOW"},
        {SIGSEGV, SEGV_MAPERR, true, 0xC00000FD, "STACK_OVERFLOW"},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_INTOVF, false, 0xC0000095, "INT_OVERFLOW"},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008E, "FLT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTOVF, false, 0xC0000091, "FLT_OVERFLOW"},
        {SIGFPE, FPE_FLTUND, false, 0xC0000093, "FLT_UNDERFLOW"},
        {SIGFPE, FPE_FLTRES, false, 0xC000008F, "FLT_INEXACT_RESULT"},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090, "FLT_INVALID_OPERATION"},
        {SIGFPE, FPE_FLTSUB, false, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
        {SIGILL, ILL_ILLOPN, false, 0xC000001D, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_ILLOPC, false, 0xC000001D, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096, "PRIV_INSTRUCTION"},
        {SIGBUS, BUS_ADRALN, false, 0x80000002, "DATATYPE_MISALIGNMENT"},
        {SIGBUS, BUS_ADRERR, false, 0xC0000006, "IN_PAGE_ERROR"},
        {SIGTRAP, SI_KERNEL, false, 0x80000003, "BREAKPOINT"},
        {SIGTRAP, TRAP_BRKPT, false, 0x80000003, "BREAKPOINT"},
        {SIGTRAP, TRAP_TRACE, false, 0x80000004, "SINGLE_STEP"},
        {SIGABRT, SI_TKILL, false, 0x40000015, "FATAL_APP_EXIT"},
        {SIGTERM, SI_USER, false, 0, ""},
    };
    for (const SignalCase& c : cases) {
        // All rows share the expectations below, so the trace is what ties a failure to its row.
        SCOPED_TRACE(testing::Message() << "signal " << c.signal << " reason " << c.reason);
        const uint32_t code = ExceptionCodeFromSignal(c.signal, c.reason, c.nearStackPointer);
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(GetExceptionName(code), c.name);
    }
}

TEST(ExceptionCodeTest, EveryNamedCodeHasItsName) {
    const std::pair<uint32_t, const char*> names[] = {
        {0x80000001, "GUARD_PAGE"}, {0xc0000008, "INVALID_HANDLE"},
        {0xc0000025, "NONCONTINUABLE_EXCEPTION"}, {0xc0000026, "INVALID_DISPOSITION"},
        {0xc000008d, "FLT_DENORMAL_OPERAND"}, {0xc0000092, "FLT_STACK_CHECK"},
        {0xE06D7363, "CPP_EXCEPTION"},
    };
    // Names are compared by content, so the table need not share pointers with the function.
    for (const auto& [code, name] : names) {
        EXPECT_STREQ(GetExceptionName(code), name);
    }
    // A code the system has no text for gives an empty name.
    EXPECT_STREQ(GetExceptionName(0x12345678), "");
}

}  // namespace
