/*
 * Translates a Linux crash signal into a 32-bit exception code, and such a code into its printable
 * name. The first step picks the code in a switch over the signal, refined by the reason or by the
 * stack hint; the second scans a constant table. The two share only the code constants, so a code
 * from another source can be named as well. Neither step allocates, locks or changes global state,
 * which is what allows their use inside a signal handler.
 */
#include "Platform/QVCommon/libUtils/ExceptionCode.h"

#include <csignal>

namespace {

struct NamedCode {
    uint32_t code;
    const char* name;
};

// The table is built at compile time from string literals, so a lookup works even during static
// initialisation. The codes are distinct, so the order of the rows does not affect the result.
constexpr NamedCode kNames[] = {
    {ExceptionCode::kGuardPage, "GUARD_PAGE"},
    {ExceptionCode::kDatatypeMisalignment, "DATATYPE_MISALIGNMENT"},
    {ExceptionCode::kBreakpoint, "BREAKPOINT"},
    {ExceptionCode::kSingleStep, "SINGLE_STEP"},
    {ExceptionCode::kAccessViolation, "ACCESS_VIOLATION"},
    {ExceptionCode::kInPageError, "IN_PAGE_ERROR"},
    {ExceptionCode::kInvalidHandle, "INVALID_HANDLE"},
    {ExceptionCode::kIllegalInstruction, "ILLEGAL_INSTRUCTION"},
    {ExceptionCode::kNoncontinuableException, "NONCONTINUABLE_EXCEPTION"},
    {ExceptionCode::kInvalidDisposition, "INVALID_DISPOSITION"},
    {ExceptionCode::kArrayBoundsExceeded, "ARRAY_BOUNDS_EXCEEDED"},
    {ExceptionCode::kFltDenormalOperand, "FLT_DENORMAL_OPERAND"},
    {ExceptionCode::kFltDivideByZero, "FLT_DIVIDE_BY_ZERO"},
    {ExceptionCode::kFltInexactResult, "FLT_INEXACT_RESULT"},
    {ExceptionCode::kFltInvalidOperation, "FLT_INVALID_OPERATION"},
    {ExceptionCode::kFltOverflow, "FLT_OVERFLOW"},
    {ExceptionCode::kFltStackCheck, "FLT_STACK_CHECK"},
    {ExceptionCode::kFltUnderflow, "FLT_UNDERFLOW"},
    {ExceptionCode::kIntDivideByZero, "INT_DIVIDE_BY_ZERO"},
    {ExceptionCode::kIntOverflow, "INT_OVERFLOW"},
    {ExceptionCode::kPrivInstruction, "PRIV_INSTRUCTION"},
    {ExceptionCode::kStackOverflow, "STACK_OVERFLOW"},
    // Linux has no system message table; these two stand in for the texts
    // the system would give for the codes of abort() and of an uncaught
    // C++ exception.
    {ExceptionCode::kFatalAppExit, "FATAL_APP_EXIT"},
    {ExceptionCode::kCppException, "CPP_EXCEPTION"},
};

}  // namespace

uint32_t ExceptionCodeFromSignal(int signal, int reason, bool nearStackPointer) {
    // Reason numbers are reused from signal to signal, so a reason may be compared only inside the
    // case of its own signal.
    switch (signal) {
        case SIGSEGV:
            return nearStackPointer ? ExceptionCode::kStackOverflow
                                    : ExceptionCode::kAccessViolation;
        case SIGBUS:
            return reason == BUS_ADRALN ? ExceptionCode::kDatatypeMisalignment
                                        : ExceptionCode::kInPageError;
        case SIGFPE:
            switch (reason) {
                case FPE_INTDIV: return ExceptionCode::kIntDivideByZero;
                case FPE_INTOVF: return ExceptionCode::kIntOverflow;
                case FPE_FLTDIV: return ExceptionCode::kFltDivideByZero;
                case FPE_FLTOVF: return ExceptionCode::kFltOverflow;
                case FPE_FLTUND: return ExceptionCode::kFltUnderflow;
                case FPE_FLTRES: return ExceptionCode::kFltInexactResult;
                case FPE_FLTSUB: return ExceptionCode::kArrayBoundsExceeded;
                // FPE_FLTINV lands here, and so does a SIGFPE sent by raise() or kill(), whose
                // reason is none of the above.
                default: return ExceptionCode::kFltInvalidOperation;
            }
        case SIGILL:
            return (reason == ILL_PRVOPC || reason == ILL_PRVREG)
                       ? ExceptionCode::kPrivInstruction
                       : ExceptionCode::kIllegalInstruction;
        case SIGTRAP:
            return reason == TRAP_TRACE ? ExceptionCode::kSingleStep
                                        : ExceptionCode::kBreakpoint;
        case SIGABRT:
            return ExceptionCode::kFatalAppExit;
        default:
            // No row of kNames has code 0, so GetExceptionName gives the empty text for it.
            return 0;
    }
}

const char* GetExceptionName(uint32_t code) {
    for (const NamedCode& entry : kNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "";
}
