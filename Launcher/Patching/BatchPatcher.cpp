// The batch patcher: packages, queues and the batch steps over the Patcher.

#include "Launcher/Patching/BatchPatcher.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Works through queued packages by starting the underlying Patcher for one at a time and turning
// its callbacks into batch callbacks. Start posts the first step, and ProcessStep takes a package
// from the queues and starts the patcher. The completion and failure callbacks only record a
// status and m_batchFailCode. OnPatcherStopped then reads that code and posts the next step or the
// failing one. Initialize must succeed before Start, and the packages in the map are shared with
// the queues and m_current.
constexpr const char* kCategory = "CORE_PATCH_SYS";

// Attribute bits of a file a search reports: normal, archive, compressed,
// encrypted.
constexpr uint32_t kFileAttributes = 0x48A0;
constexpr uint32_t kAttributeNormal = 0x80;

}  // namespace

BatchPatcher::BatchPatcher(uint32_t retryDelayMs, uint32_t failureLimit, const Timing& timing)
    : Patcher(1, timing),
      m_retryDelayMs(retryDelayMs),
      m_failureLimit(failureLimit),
      m_batchEvent(this, QVPayloadEvent<uint32_t>::Method<&BatchPatcher::ProcessStep>, QVEvent::kQueuedCopies) {}

// The event is bound to this object, so steps still waiting are cancelled before the members go
// away.
BatchPatcher::~BatchPatcher() { m_batchEvent.Cancel(); }

bool BatchPatcher::Initialize(const std::string& targetFolder, const std::string& dataRoot,
                              const std::string& cacheFolder, const std::string& serverHost, uint16_t port,
                              bool fullPaths) {
    if (m_batchState == kBatchRunning) {
        QV_LOG(LL_Warning, kCategory, "BatchPatcher::Initialize", "BatchPatcher::Initialize: Wrong state");
        return false;
    }
    // The settings are stored before the cache folder is created, so a failed call leaves the new
    // values in place but the batch state unchanged.
    m_targetFolder = targetFolder;
    m_dataRoot = dataRoot;
    m_batchCacheFolder = cacheFolder;
    m_serverHost = serverHost;
    m_port = port;
    m_fullPaths = fullPaths;
    // An empty cache folder name is allowed and skips the creation. ProcessStep later passes it to
    // the patcher as null.
    if (!cacheFolder.empty() && !QV_OS::IsDirectory(cacheFolder.c_str()) &&
        QV_OS::MakeDirectory(cacheFolder.c_str()) != 0) {
        QV_LOG(LL_Error, kCategory, "BatchPatcher::Initialize", "BatchPatcher::Initialize: Unable to create dir (%s)",
               cacheFolder.c_str());
        return false;
    }
    SetFolders(targetFolder, cacheFolder);
    m_batchState = kBatchIdle;
    return true;
}

bool BatchPatcher::Reset() {
    if (m_batchState == kBatchRunning) {
        QV_LOG(LL_Warning, kCategory, "BatchPatcher::Reset", "BatchPatcher::Reset: Wrong state");
        return false;
    }
    // Only queues and packages go. The folders, the server settings and the batch state stay, so
    // new packages can be added without another Initialize.
    m_priorityQueue.clear();
    m_normalQueue.clear();
    m_packages.clear();
    return true;
}

void BatchPatcher::RemoveFromQueues(const PackageRef& package) {
    for (std::deque<PackageRef>* queue : {&m_priorityQueue, &m_normalQueue}) {
        // Entries are compared by shared pointer, not by name, so another object with the same
        // name would stay in the queue.
        queue->erase(std::remove(queue->begin(), queue->end(), package), queue->end());
    }
}

void BatchPatcher::Enqueue(const PackageRef& package, bool priority) {
    package->priority = priority;
    // Removing first keeps a package in one queue at most, and only once. Queueing it again moves
    // it to the back: with A, B waiting, adding A again at the same priority gives B, A.
    RemoveFromQueues(package);
    (priority ? m_priorityQueue : m_normalQueue).push_back(package);
}

uint32_t BatchPatcher::AddPackage(const std::string& name, bool priority, bool check, bool required, bool* known) {
    // The map's operator[] creates a null entry for an unknown name, so a null pointer here means
    // the package is new. The reference lets the code below fill that entry in place.
    PackageRef& package = m_packages[name];
    if (!package) {
        package = std::make_shared<BatchPackage>();
        package->name = name;
        package->priority = priority;
        package->required = required;
        // The result is stored as the status, so it also decides whether the package is queued
        // below. A package registered earlier is not checked again.
        if (check) package->status = IsPackageCurrent(name);
        if (known != nullptr) *known = false;
    } else {
        if (known != nullptr) *known = true;
        // The flag can be raised but not lowered: a later call with required false leaves a
        // required package required.
        if (required) package->required = true;
    }
    const uint32_t status = package->status;
    // Statuses outside this list, such as up to date or being patched, are returned unchanged. In
    // that case the requested priority is ignored too.
    if (status == kPackageRegistered || status == kPackageNeedsPatching || status == kPackageQueued ||
        status == kPackageQueuedForValidation) {
        package->status = GetMode() == kModeValidateOnly ? kPackageQueuedForValidation : kPackageQueued;
        Enqueue(package, priority);
    }
    return package->status;
}

bool BatchPatcher::LoadPackagesFromFile(const std::string& path, bool required, bool queueNow,
                                        bool minimumPriority) {
    // Binary mode keeps the line ends as they are in the file, and the loop below handles them
    // itself.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        QV_LOG(LL_Warning, kCategory, "BatchPatcher::LoadPackagesFromFile", "BatchPatcher::LoadPackages: Fail to open file");
        return false;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string text = bytes.str();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // CR, LF and CR LF each end one line. For "A\r\nB" the end is found at 1 and moved to 2,
        // so the next line starts at 3 with B. Without this step the pair would produce an empty
        // line in between.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    for (const std::string& line : lines) {
        bool priority = true;
        std::string name = line;
        // Only the length, the space at index 3 and the first character are looked at. "L01 Name"
        // gives low priority and "Name" from index 4; another first character there gives high
        // priority.
        if (line.size() >= 5 && line[3] == ' ') {
            priority = line[0] != 'L';
            name = line.substr(4);
        }
        PackageRef& package = m_packages[name];
        if (!package) {
            package = std::make_shared<BatchPackage>();
            package->name = name;
            package->required = required;
        } else if (required) {
            package->required = true;
        }
        package->priority = priority;
        const uint32_t status = package->status;
        // Comparing bools makes minimumPriority a filter: true queues high priority lines only,
        // false queues both kinds. Lines filtered out are still registered.
        if (queueNow && priority >= minimumPriority &&
            (status == kPackageRegistered || status == kPackageNeedsPatching || status == kPackageQueued)) {
            package->status = kPackageQueued;
            Enqueue(package, priority);
        }
    }
    return true;
}

void BatchPatcher::AddValidateOnlyPackages(const std::vector<std::string>&) {
    for (uint32_t i = 1; i <= kValidateOnlyDummies; ++i) {
        const std::string name = FormatString("VOMDummyPackage%d", static_cast<int>(i));
        auto found = m_packages.find(name);
        // The map entry is about to be replaced by a new object. The old one must leave the queues
        // first, or the same name would run twice after a repeated call.
        if (found != m_packages.end()) RemoveFromQueues(found->second);
        PackageRef package = std::make_shared<BatchPackage>();
        package->name = name;
        package->priority = true;
        package->required = true;
        package->status = kPackageQueuedForValidation;
        m_packages[name] = package;
        // The object is new and can't be queued yet, so it is appended without going through
        // Enqueue.
        m_priorityQueue.push_back(package);
    }
}

bool BatchPatcher::Start() {
    if (m_batchState != kBatchIdle) {
        QV_LOG(LL_Warning, kCategory, "BatchPatcher::Start", "BatchPatcher::Start: Wrong state");
        return false;
    }
    // Results are per batch and start from zero here, while m_elapsedTotal keeps adding up over
    // batches.
    m_batchFailCode = 0;
    m_batchFilesAltered = 0;
    m_clock.Reset();
    if (!m_priorityQueue.empty() || !m_normalQueue.empty()) {
        m_batchState = kBatchRunning;
        PostStep(kStepNext);
    } else {
        // With nothing queued the state stays idle, but the success callback still arrives,
        // through the event like that of a full batch.
        PostStep(kStepDone);
    }
    return true;
}

bool BatchPatcher::Stop() {
    switch (m_batchState) {
        case kBatchNotInitialised: return false;
        // Nothing is running, so the owner is told at once, inside this call.
        case kBatchIdle: OnBatchPatchStopped(); return true;
        case kBatchRunning:
            // This only begins the stop. OnPatcherStopped finishes it when it finds
            // kBatchStopping, and the owner's stopped callback comes from there.
            StopPatcher();
            m_batchState = kBatchStopping;
            return true;
        default: return true;
    }
}

bool BatchPatcher::DirectoryHasFiles(const std::string& folder) {
    QV_OS::FindRecord* record = QV_OS::FindFirst((folder + "*").c_str());
    for (; record != nullptr; record = QV_OS::FindNext(record)) {
        const QV_OS::FindData* data = QV_OS::FindGetData(record);
        // A plain file reports as normal here.
        const uint32_t attributes =
            (data->attributes & QV_OS::kAttributeDirectory) != 0 ? data->attributes : data->attributes | kAttributeNormal;
        // A file that reports no bits at all has become 0x80 above, and 0x80 & 0x48A0 is nonzero,
        // so it counts.
        if ((attributes & kFileAttributes) != 0) {
            QV_OS::FindClose(record);
            return true;
        }
    }
    return false;
}

// The map keeps ownership. The pointer must not be kept across Reset or AddValidateOnlyPackages,
// which can drop the object.
const BatchPatcher::BatchPackage* BatchPatcher::FindPackage(const std::string& name) const {
    auto found = m_packages.find(name);
    return found != m_packages.end() ? found->second.get() : nullptr;
}

// The front comes first, which is the next to run. The package being patched has already been
// taken out and is not listed.
std::vector<std::string> BatchPatcher::PriorityQueue() const {
    std::vector<std::string> names;
    for (const PackageRef& package : m_priorityQueue) names.push_back(package->name);
    return names;
}

std::vector<std::string> BatchPatcher::NormalQueue() const {
    std::vector<std::string> names;
    for (const PackageRef& package : m_normalQueue) names.push_back(package->name);
    return names;
}

// ---- Batch steps ---------------------------------------------------------------------

void BatchPatcher::PostStep(uint32_t step) {
    // The step is counted before it is posted, so the count is in place before the handler can
    // run. A failed post takes it back, as no handler will.
    StepQueued();
    if (m_batchEvent.Post(step) != 0) StepDone();
}

void BatchPatcher::EndBatch() {
    // The state becomes idle before the caller notifies the owner, so an owner callback can
    // already call Start again.
    m_batchState = kBatchIdle;
    m_clock.Update();
    m_elapsedTotal += static_cast<float>(m_clock.TotalSeconds());
}

void BatchPatcher::ProcessStep(const uint32_t& step) {
    switch (step) {
        case kStepDone:
            EndBatch();
            OnBatchPatchSuccessful(m_batchFilesAltered);
            break;
        case kStepFailed:
            EndBatch();
            OnBatchPatchFailed(m_batchFailCode);
            break;
        case kStepNext: {
            m_current.reset();
            // The choice is made afresh for each package, so a high priority package added during
            // the batch runs before the remaining normal ones.
            std::deque<PackageRef>& queue = !m_priorityQueue.empty() ? m_priorityQueue : m_normalQueue;
            if (queue.empty()) {
                PostStep(kStepDone);
                break;
            }
            PackageRef package = queue.front();
            queue.pop_front();
            const bool validate = GetMode() == kModeValidateOnly;
            package->status = validate ? kPackageValidating : kPackagePatching;
            if (StartPatcher(validate ? kModeValidateOnly : kModeLatestListCache, package->name.c_str(),
                             m_targetFolder.c_str(), m_dataRoot.c_str(), m_serverHost.c_str(), m_port, m_retryDelayMs,
                             m_failureLimit, m_batchCacheFolder.empty() ? nullptr : m_batchCacheFolder.c_str()) != 0) {
                // The patcher did not start, so the code is set here for the failed step to
                // report.
                m_batchFailCode = kCodeDownload;
                PostStep(kStepFailed);
                break;
            }
            // Set only once the start has succeeded. The callbacks below allow for a null
            // m_current.
            m_current = package;
            OnBatchPackageStarted(package->name.c_str());
            break;
        }
        default: break;
    }
    // Balances the count taken in PostStep. Each case leaves the switch with break to reach it; a
    // return inside a case would leave the count too high.
    StepDone();
}

// ---- The patcher's callbacks -------------------------------------------------------------

const char* BatchPatcher::FileName(const char* targetPath) const {
    // The folder is cut off by length alone, without comparing the text, so paths are expected to
    // begin with it. With "C:/Game/" (8 characters), "C:/Game/a.dat" becomes "a.dat". The result
    // points into targetPath and lives no longer than it does.
    if (m_fullPaths || std::strlen(targetPath) < m_targetFolder.size()) return targetPath;
    return targetPath + m_targetFolder.size();
}

// Validated and skipped files both reach the owner as current.
void BatchPatcher::OnPatchFileValidated(const char* targetPath) { OnBatchFileCurrent(FileName(targetPath)); }
void BatchPatcher::OnPatchFileStarted(const char* targetPath) { OnBatchFileStarted(FileName(targetPath)); }
void BatchPatcher::OnPatchFileSkipped(const char* targetPath) { OnBatchFileCurrent(FileName(targetPath)); }
void BatchPatcher::OnPatchFileDone(const char* targetPath) { OnBatchFileDone(FileName(targetPath)); }
void BatchPatcher::OnPatchFileFailed(const char* targetPath, uint32_t retries) {
    OnBatchFileFailed(FileName(targetPath), retries);
}
void BatchPatcher::OnPatchFileProgress(const char* targetPath, uint32_t percent) {
    OnBatchFileProgress(FileName(targetPath), percent);
}
void BatchPatcher::OnPatchTotalProgress(uint32_t percent) {
    OnBatchPackageProgress(m_current ? m_current->name.c_str() : "", percent);
}

void BatchPatcher::OnPatchCompleted(uint32_t filesAltered, uint64_t bytesDownloaded, uint64_t bytesSkipped) {
    // Adds up over the packages: two that alter 3 and 2 files make the batch report 5 on success.
    m_batchFilesAltered += filesAltered;
    m_batchFailCode = 0;
    if (!m_current) QV_LOG(LL_Status, kCategory, "BatchPatcher::OnPatchCompleted", "BatchPatcher::OnPatchCompleted missing current pkg");
    if (m_current) m_current->status = kPackageCurrent;
    OnBatchPackageCompleted(m_current ? m_current->name.c_str() : "", filesAltered, bytesDownloaded, bytesSkipped);
}

void BatchPatcher::OnPatchFailed(uint32_t code, uint64_t bytesDownloaded, uint64_t bytesSkipped) {
    m_batchFailCode = code;
    if (!m_current) QV_LOG(LL_Status, kCategory, "BatchPatcher::OnPatchFailed", "BatchPatcher::OnPatchFailed missing current pkg");
    // The status decides about a later try: AddPackage queues a package that needs patching again,
    // but not one marked as not in the list.
    if (m_current) m_current->status = code == kCodeUnknownPackage ? kPackageNotInList : kPackageNeedsPatching;
    OnBatchPackageFailed(m_current ? m_current->name.c_str() : "", code, bytesDownloaded, bytesSkipped);
}

void BatchPatcher::OnPatchValidateOnlyCompleted() {
    m_batchFailCode = 0;
    if (!m_current) {
        QV_LOG(LL_Status, kCategory, "BatchPatcher::OnPatchValidateOnlyCompleted", "BatchPatcher::OnPatchValidated missing current pkg");
        return;
    }
    // Unlike OnPatchCompleted, this changes the status without a callback to the owner.
    m_current->status = kPackageValidated;
}

void BatchPatcher::OnPatchValidateOnlyFailed(uint32_t code) {
    m_batchFailCode = code;
    if (!m_current) {
        QV_LOG(LL_Status, kCategory, "BatchPatcher::OnPatchValidateOnlyFailed",
               "BatchPatcher::OnPatchValidateOnlyFailed missing current pkg");
        return;
    }
    m_current->status = code == kCodeUnknownPackage ? kPackageNotInList : kPackageNeedsPatching;
}

void BatchPatcher::OnPatcherStopped() {
    // A requested stop comes before the package's outcome, so no further step is posted. Packages
    // still waiting stay in their queues for a later Start.
    if (m_batchState == kBatchStopping) {
        EndBatch();
        m_current.reset();
        OnBatchPatchStopped();
        return;
    }
    // Without a current package the failure counts as required. This also means the warning branch
    // below, which uses m_current->name, is reached only when m_current is set.
    const bool required = !m_current || m_current->required;
    // Code 0 goes on to the next package. An unknown package fails the batch only if it is
    // required, and other codes fail it either way.
    if (m_batchFailCode != 0 && (required || m_batchFailCode != kCodeUnknownPackage)) {
        PostStep(kStepFailed);
    } else if (m_batchFailCode == kCodeUnknownPackage) {
        QV_LOG(LL_Warning, kCategory, "BatchPatcher::OnPatcherStopped", "BatchPatcher::OnPatcherStopped: Pkg %s not in latest file list",
               m_current->name.c_str());
        PostStep(kStepNext);
    } else {
        PostStep(kStepNext);
    }
    if (!m_current) QV_LOG(LL_Status, kCategory, "BatchPatcher::OnPatcherStopped", "BatchPatcher::OnPatcherStopped missing current pkg");
    // Cleared last because the warning above needs the name. The posted step must not run inside
    // PostStep, or this line would drop the package it had just started.
    m_current.reset();
}
