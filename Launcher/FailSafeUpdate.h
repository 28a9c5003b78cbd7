#pragma once
// The fail-safe self-update: a launcher whose own build is known to be
// broken fetches a replacement program and starts it before anything else.
//
// The server holds, for each broken build, a description named by the CRC of
// the launcher's program ("<FailSafeURL><crc>"): a private-profile file with
// the section "PatchInfo", keys "CRC32" (the replacement's CRC) and
// "DownloadURL". No description means nothing is to be done, and nothing is
// logged. The replacement is downloaded to "FailSafePatch.exe" in the
// program folder and started only when its CRC is the described one.
//
// Downloads are http or https only and land whole or not at all: each goes
// through a locked temporary beside its file, removed on every failure; what
// a killed run left is removed before the next run downloads. Each is
// bounded in size and in time (FailSafeLimits), on top of the stall rules
// (no byte for 60 s, or less than a byte a second for 61 s). A description
// refused for its size or time counts as none (silent); a replacement
// refused for either is logged as a failed download, and one that can't be
// started is logged with its errno. Every failure lets start-up go on.
//
// A quit request (SIGTERM, SIGINT, SIGHUP) ends either download within 100 ms of
// its coming, through the check the caller passes; its temporary goes, and
// start-up must end without the dialog. A stopped description is silent
// here (the caller logs the request); a stopped replacement is logged.
//
// Threads: the main thread, before the dialog exists.

#include <cstdint>
#include <string>

struct FailSafeLimits {
    // A description that passes this is refused while it is read; the
    // profile reader reads no larger file either.
    uint64_t descriptionBytes = 64 * 1024;
    // A replacement ("FailSafePatch.exe") that passes this is refused.
    uint64_t programBytes = uint64_t{256} << 20;
    // Each of the two downloads, from its request to its last byte.
    uint32_t deadlineMs = 120000;
};

// The limits above, each lowered by the environment variable
// QV_FAILSAFE_LIMITS ("<description bytes>,<program bytes>,<deadline ms>",
// positive decimals) so that tests can shorten them; a value above its
// default, or a malformed variable, changes nothing.
FailSafeLimits FailSafeLimitsFromEnvironment();

// The CRC-32 (register from 0) of the file, read in blocks; 0 when it
// cannot be read.
uint32_t FileCrc32(const std::string& path);

// Asked while the downloads run: true when a quit request waits.
using FailSafeQuitCheck = bool (*)();

// True when start-up must end: a downloaded replacement program runs, or
// `quitRequested` said true during a download (the request is left for the
// caller to take). Null `quitRequested`: nothing stops the downloads early.
bool RunFailSafeUpdate(const std::string& programPath, const std::string& programFolder,
                       const std::string& failSafeUrl, const FailSafeLimits& limits = FailSafeLimits{},
                       FailSafeQuitCheck quitRequested = nullptr);
