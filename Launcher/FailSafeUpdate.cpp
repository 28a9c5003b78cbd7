#include "Launcher/FailSafeUpdate.h"

#include <sys/stat.h>

#include "Platform/QVCommon/libKal/ChildProcess.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/inet/WinInet.h"
#include "Platform/WinCompat/profile/Profile.h"

namespace {

constexpr char kCategory[] = "QVPatchClient";
constexpr char kPlace[] = "RunFailSafeUpdate";
constexpr size_t kUrlSize = 1024;

bool IsFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Downloads `url` into `file` after removing what was there.
bool Download(const std::string& url, const std::string& file) {
    QV_OS::DeleteFile(file.c_str());
    return URLDownloadToFileA(nullptr, url.c_str(), file.c_str(), 0, nullptr) == S_OK && IsFile(file);
}

}  // namespace

uint32_t FileCrc32(const std::string& path) {
    const QV_OS::FileHandle file = QV_OS::OpenFile(path.c_str(), QV_OS::kFileRead, 1);
    if (file == QV_OS::kInvalidFileHandle) return 0;
    uint32_t crc = 0;
    const bool whole = QV_OS::ChecksumFile(file, &crc) == 0;
    QV_OS::CloseFile(file);
    return whole ? crc : 0;
}

bool RunFailSafeUpdate(const std::string& programPath, const std::string& programFolder,
                       const std::string& failSafeUrl) {
    const uint32_t crc = FileCrc32(programPath);
    const std::string address = failSafeUrl + std::to_string(crc);
    const std::string description = programFolder + "/" + std::to_string(crc) + ".patch";
    // No description: no replacement for this build.
    if (!Download(address, description)) return false;

    const uint32_t expected = GetPrivateProfileIntA("PatchInfo", "CRC32", 0, description.c_str());
    char url[kUrlSize] = {};
    GetPrivateProfileStringA("PatchInfo", "DownloadURL", "", url, sizeof(url), description.c_str());
    QV_LOG(LL_Status, kCategory, kPlace, "Patch found, downloading fail safe patch: CRC = %u, URL = %s", expected,
           url);

    const std::string program = programFolder + "/" + ProgramNames::kFailSafePatch;
    if (!Download(url, program)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to download fail safe patch from %s", url);
        return false;
    }
    const uint32_t found = FileCrc32(program);
    if (found != expected) {
        QV_LOG(LL_Error, kCategory, kPlace, "CRC check failed for file download, expected %u, found %u", expected,
               found);
        return false;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "CRC check success, running downloaded patch file.");
    QV_OS::SetExecutable(program.c_str());
    ChildProcess replacement(/*killOnDestroy=*/false);
    if (replacement.Spawn(program.c_str(), {}) != 1) return false;
    QV_LOG(LL_Status, kCategory, kPlace, "Downloaded and starting fail safe patching, exiting...");
    return true;
}
