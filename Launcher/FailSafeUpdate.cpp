#include "Launcher/FailSafeUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Launcher/LauncherInstance.h"
#include "Platform/QVCommon/libKal/ChildProcess.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/inet/WinInet.h"
#include "Platform/WinCompat/profile/Profile.h"

extern char** environ;

namespace {

constexpr char kCategory[] = "QVPatchClient";
constexpr char kPlace[] = "RunFailSafeUpdate";
constexpr size_t kUrlSize = 1024;

bool IsFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

enum class Fetched { kWhole, kFailed, kStoppedByQuit };

// Downloads `url` into `file` after removing what was there; a body past
// the limits' size, a download past their deadline or one stopped by their
// cancel check leaves no file.
Fetched Download(const std::string& url, const std::string& file, const URLDownloadLimits& limits) {
    QV_OS::DeleteFile(file.c_str());
    if (URLDownloadToFileBoundedA(url.c_str(), file.c_str(), limits) == S_OK && IsFile(file)) return Fetched::kWhole;
    return QV_OS::GetLastError() == ERROR_INTERNET_OPERATION_CANCELLED ? Fetched::kStoppedByQuit : Fetched::kFailed;
}

// Lowers `value` to the positive decimal that is the whole of `field`;
// false when the field is anything else.
template <typename T>
bool LowerTo(std::string_view field, T* value) {
    T parsed = 0;
    const char* end = field.data() + field.size();
    const auto [next, error] = std::from_chars(field.data(), end, parsed);
    if (error != std::errc() || next != end || parsed == 0) return false;
    *value = std::min(*value, parsed);
    return true;
}

}  // namespace

FailSafeLimits FailSafeLimitsFromEnvironment() {
    const FailSafeLimits limits;
    const char* variable = std::getenv("QV_FAILSAFE_LIMITS");
    if (variable == nullptr) return limits;
    // Exactly three fields.
    const std::string_view text(variable);
    const size_t first = text.find(',');
    const size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos || text.find(',', second + 1) != std::string_view::npos) return limits;
    FailSafeLimits lowered = limits;
    if (LowerTo(text.substr(0, first), &lowered.descriptionBytes) &&
        LowerTo(text.substr(first + 1, second - first - 1), &lowered.programBytes) &&
        LowerTo(text.substr(second + 1), &lowered.deadlineMs)) {
        return lowered;
    }
    return limits;
}

static_assert(FailSafeLimits{}.descriptionBytes == kMaxProfileFileSize,
              "a description the download takes is one the profile reader reads");

uint32_t FileCrc32(const std::string& path) {
    const QV_OS::FileHandle file = QV_OS::OpenFile(path.c_str(), QV_OS::kFileRead, 1);
    if (file == QV_OS::kInvalidFileHandle) return 0;
    uint32_t crc = 0;
    const bool whole = QV_OS::ChecksumFile(file, &crc) == 0;
    QV_OS::CloseFile(file);
    return whole ? crc : 0;
}

bool RunFailSafeUpdate(const std::string& programPath, const std::string& programFolder,
                       const std::string& failSafeUrl, const FailSafeLimits& limits,
                       FailSafeQuitCheck quitRequested) {
    // What downloads of an earlier run left when a kill ended them; those of
    // a launcher still running beside this one are locked and stay.
    const int removed = QV_OS::RemoveDeadTemporaries(programFolder.c_str(), 0);
    if (removed != 0) {
        QV_LOG(LL_Status, kCategory, kPlace, "Removed %d temporary files left by an ended launcher", removed);
    }
    const uint32_t crc = FileCrc32(programPath);
    const std::string address = failSafeUrl + std::to_string(crc);
    const std::string description = programFolder + "/" + std::to_string(crc) + ".patch";
    // No description (or one past its limits): no replacement for this build.
    // A quit request is logged by the caller, which takes it.
    const Fetched described =
        Download(address, description, {limits.descriptionBytes, limits.deadlineMs, quitRequested});
    if (described != Fetched::kWhole) return described == Fetched::kStoppedByQuit;

    const uint32_t expected = GetPrivateProfileIntA("PatchInfo", "CRC32", 0, description.c_str());
    char url[kUrlSize] = {};
    GetPrivateProfileStringA("PatchInfo", "DownloadURL", "", url, sizeof(url), description.c_str());
    QV_LOG(LL_Status, kCategory, kPlace, "Patch found, downloading fail safe patch: CRC = %u, URL = %s", expected,
           url);

    const std::string program = programFolder + "/" + ProgramNames::kFailSafePatch;
    const Fetched fetched = Download(url, program, {limits.programBytes, limits.deadlineMs, quitRequested});
    if (fetched == Fetched::kStoppedByQuit) {
        QV_LOG(LL_Status, kCategory, kPlace, "A quit request stopped the fail safe patch download from %s", url);
        return true;
    }
    if (fetched == Fetched::kFailed) {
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
    // The replacement takes this launcher's place: the install's lock goes
    // to it, to be passed on to the launcher it starts.
    QV_OS::SpawnOptions options;
    QV_OS::HandedDescriptor lock;
    std::string lockVariable;
    std::vector<const char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    if (launcher_instance::AddHandOver(&options, &lock, &environment, &lockVariable)) {
        environment.push_back(nullptr);
        options.environment = environment.data();
    }
    ChildProcess replacement(/*killOnDestroy=*/false);
    if (replacement.Spawn(program.c_str(), {}, options) != 1) {
        const int error = errno;
        // The start goes on: this launcher is no longer leaving.
        launcher_instance::MarkSelf(0);
        char text[128];
        QV_OS::StrError(error, text, sizeof text);
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to start the fail safe patch %s: %s (errno %d)", program.c_str(),
               text, error);
        return false;
    }
    // The replacement's program runs: this launcher is leaving.
    launcher_instance::MarkSelf(launcher_instance::kLeavingMark);
    QV_LOG(LL_Status, kCategory, kPlace, "Downloaded and starting fail safe patching, exiting...");
    return true;
}
