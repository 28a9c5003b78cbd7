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
// Downloads are http or https only and land whole or not at all; the
// description is read only up to 64 KiB. Every failure is logged and lets
// start-up go on.
//
// Threads: the main thread, before the dialog exists.

#include <cstdint>
#include <string>

// The CRC-32 (register from 0) of the file, read in blocks; 0 when it
// cannot be read.
uint32_t FileCrc32(const std::string& path);

// True when a downloaded replacement program runs and start-up must end.
bool RunFailSafeUpdate(const std::string& programPath, const std::string& programFolder,
                       const std::string& failSafeUrl);
