#pragma once
// The shell's "open" verb: ShellExecuteA and ShellExecuteExA as the launcher
// calls them, on Linux.
//
// What "open" does here, and nothing more:
// - an "http://", "https://" or "mailto:" address goes to the opener program
//   (by default "xdg-open", or the program named by QV_OPEN_PROGRAM, or the
//   one set with SetShellOpenProgram), found along PATH and started detached
//   with the address as its one argument;
// - ShellExecuteExA alone (the launcher's call for its own programs) starts
//   the path of a regular file that is already executable, with the
//   parameters split at blanks as its arguments and the given folder as its
//   working folder; no file's mode is ever changed;
// - anything else (other schemes, paths given to ShellExecuteA, files
//   without execute bits, missing files, folders, other verbs) is refused
//   with a log line and an error result.
// Nothing goes through a shell: every program gets an argument vector.
//
// Results keep the shell's conventions: ShellExecuteA returns a value above
// 32 on success, an SE_ERR_* code otherwise; ShellExecuteExA returns true on
// success and leaves the code in hInstApp. With SEE_MASK_NOCLOSEPROCESS a
// started program's process is handed back in hProcess (the opener's is not:
// it is released at once, as the shell gives no process for a document).
//
// Threads: any thread may call. The opener setting is guarded by a lock.

#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/WinCompat/WinDef.h"

// Show commands the callers pass (SW_SHOWNORMAL, SW_SHOWMAXIMIZED, from
// WinDef.h); a started program has no window of ours to show, so they are
// accepted and not used.

// Error results, small numbers in a handle's clothing; compare a result
// through ShellResultCode.
inline const HINSTANCE SE_ERR_FNF = reinterpret_cast<HINSTANCE>(intptr_t{2});
inline const HINSTANCE SE_ERR_ACCESSDENIED = reinterpret_cast<HINSTANCE>(intptr_t{5});
inline const HINSTANCE SE_ERR_NOASSOC = reinterpret_cast<HINSTANCE>(intptr_t{31});
// What a success returns (any value above 32 means success).
inline const HINSTANCE kShellSuccess = reinterpret_cast<HINSTANCE>(intptr_t{42});

// The number a result stands for; above 32 means success.
inline intptr_t ShellResultCode(HINSTANCE result) { return reinterpret_cast<intptr_t>(result); }

inline constexpr uint32_t SEE_MASK_NOCLOSEPROCESS = 0x40;

struct SHELLEXECUTEINFOA {
    uint32_t cbSize = sizeof(SHELLEXECUTEINFOA);
    uint32_t fMask = 0;
    HWND hwnd = nullptr;
    const char* lpVerb = nullptr;
    const char* lpFile = nullptr;
    const char* lpParameters = nullptr;
    const char* lpDirectory = nullptr;
    int nShow = SW_SHOWNORMAL;
    HINSTANCE hInstApp = nullptr;
    // The started program, with SEE_MASK_NOCLOSEPROCESS; null otherwise.
    CountedRef<QV_OS::ProcessHandle> hProcess;
};

HINSTANCE ShellExecuteA(HWND hwnd, const char* verb, const char* file, const char* parameters,
                        const char* directory, int show);
bool ShellExecuteExA(SHELLEXECUTEINFOA* info);

// Replaces the program that opens web addresses (null or empty: back to
// QV_OPEN_PROGRAM, else "xdg-open"); returns the one set before (empty when
// none was).
std::string SetShellOpenProgram(const char* program);
// The program that opens web addresses now.
std::string GetShellOpenProgram();
