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
// through a temporary beside its file, removed on every failure. Each is
// bounded in size and in time (FailSafeLimits), on top of the 60 s stall
// limit. A description refused for its size or time counts as none (silent);
// a replacement refused for either is logged as a failed download. Every
// failure lets start-up go on.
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

// True when a downloaded replacement program runs and start-up must end.
bool RunFailSafeUpdate(const std::string& programPath, const std::string& programFolder,
                       const std::string& failSafeUrl, const FailSafeLimits& limits = FailSafeLimits{});
