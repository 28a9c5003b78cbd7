#pragma once
// Exception codes of the crash filter.
//
// The crash report speaks of a crash by its exception code, the 32-bit
// number that the system's exception records carry ("Exception code:
// C0000005 ACCESS_VIOLATION"). On Linux a crash arrives as a signal with a
// reason code; ExceptionCodeFromSignal turns the pair into the exception code
// that names the same fault, and GetExceptionName gives the code's name.
//
// Both functions are pure and async-signal-safe.

#include <cstdint>

namespace ExceptionCode {
inline constexpr uint32_t kGuardPage = 0x80000001;
inline constexpr uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr uint32_t kBreakpoint = 0x80000003;
inline constexpr uint32_t kSingleStep = 0x80000004;
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr uint32_t kInPageError = 0xC0000006;
inline constexpr uint32_t kInvalidHandle = 0xC0000008;
inline constexpr uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr uint32_t kNoncontinuableException = 0xC0000025;
inline constexpr uint32_t kInvalidDisposition = 0xC0000026;
inline constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t kFltDenormalOperand = 0xC000008D;
inline constexpr uint32_t kFltDivideByZero = 0xC000008E;
inline constexpr uint32_t kFltInexactResult = 0xC000008F;
inline constexpr uint32_t kFltInvalidOperation = 0xC0000090;
inline constexpr uint32_t kFltOverflow = 0xC0000091;
inline constexpr uint32_t kFltStackCheck = 0xC0000092;
inline constexpr uint32_t kFltUnderflow = 0xC0000093;
inline constexpr uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr uint32_t kIntOverflow = 0xC0000095;
inline constexpr uint32_t kPrivInstruction = 0xC0000096;
inline constexpr uint32_t kStackOverflow = 0xC00000FD;
// Codes of faults that have no name in the table above.
inline constexpr uint32_t kFatalAppExit = 0x40000015;   // abort()
inline constexpr uint32_t kCppException = 0xE06D7363;   // an uncaught C++ exception
}  // namespace ExceptionCode

// The exception code of a signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP) with its reason code (siginfo's si_code). nearStackPointer tells
// that a SIGSEGV's fault address lies next to the stack pointer, which is how
// a stack overflow onto the guard page shows. Any other signal gives 0.
uint32_t ExceptionCodeFromSignal(int signal, int reason, bool nearStackPointer);

// The name of an exception code without the EXCEPTION_ prefix
// ("ACCESS_VIOLATION"), the names of the two further codes above, or an
// empty text for a code the system has no text for. Never null.
const char* GetExceptionName(uint32_t code);
