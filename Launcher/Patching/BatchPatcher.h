#pragma once
// BatchPatcher: runs the Patcher over the launcher's packages, one after the
// other, and reports per file, per package and for the whole batch. The
// launcher's patch client derives from it and overrides the owner callbacks
// (OnBatch...), all empty here.
//
// Packages are registered by name (AddPackage, LoadPackagesFromFile,
// AddValidateOnlyPackages) into a map and queued in one of two queues: the
// priority queue is emptied first. Start runs them; a package failure fails
// the batch, except a package missing from the latest list that is not
// required, which is skipped with a warning. Validate-only packages with an
// invalid file report neither outcome and the batch goes on.
//
// Batch states: 0 not initialised, 1 idle, 2 running, 3 stopping. Package
// status: 0 registered, 1 not in the list, 2 needs patching or failed,
// 3 queued, 4 being patched, 5 up to date, 6 queued for validation, 7 being
// validated, 8 validated.
//
// Batch steps go through one payload event that queues a copy per post
// (0 all done, 1 failed, 2 next package), so they run in order with the
// patcher's transitions, and a step a download callback posts runs before
// the next indication.
//
// Threads: the owning thread, like the Patcher. Reference counted.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"

class BatchPatcher : public Patcher {
public:
    enum BatchState : uint32_t {
        kBatchNotInitialised = 0,
        kBatchIdle = 1,
        kBatchRunning = 2,
        kBatchStopping = 3,
    };
    enum PackageStatus : uint32_t {
        kPackageRegistered = 0,
        kPackageNotInList = 1,
        kPackageNeedsPatching = 2,
        kPackageQueued = 3,
        kPackagePatching = 4,
        kPackageCurrent = 5,
        kPackageQueuedForValidation = 6,
        kPackageValidating = 7,
        kPackageValidated = 8,
    };
    enum BatchStep : uint32_t {
        kStepDone = 0,
        kStepFailed = 1,
        kStepNext = 2,
    };
    struct BatchPackage {
        std::string name;
        bool priority = true;
        bool required = false;
        uint32_t status = kPackageRegistered;
    };

    static constexpr uint32_t kRetryDelayMs = 50;
    static constexpr uint32_t kFailureLimit = 6;
    static constexpr uint32_t kValidateOnlyDummies = 160;

    // One download session; the retry delay and failure limit every package
    // starts with.
    explicit BatchPatcher(uint32_t retryDelayMs = kRetryDelayMs, uint32_t failureLimit = kFailureLimit,
                          const Timing& timing = Timing());
    ~BatchPatcher() override;

    // Refused while running. Creates the cache folder when it is not one.
    bool Initialize(const std::string& targetFolder, const std::string& dataRoot, const std::string& cacheFolder,
                    const std::string& serverHost, uint16_t port, bool fullPaths);
    // Refused while running; empties both queues and the package map.
    bool Reset();
    // Registers or finds the package and queues it when its status allows;
    // the package's status. `known` (may be null) tells whether it was
    // registered already.
    uint32_t AddPackage(const std::string& name, bool priority, bool check, bool required, bool* known);
    // One package per line ("L01 Name" low priority, "H01 Name" or "Name"
    // high); false when the file can't be opened.
    bool LoadPackagesFromFile(const std::string& path, bool required, bool queueNow, bool minimumPriority);
    // The 160 dummy packages of a validate-only run; the names are not used.
    void AddValidateOnlyPackages(const std::vector<std::string>& names);
    bool Start();
    bool Stop();

    // True when the folder holds at least one file (not only folders).
    static bool DirectoryHasFiles(const std::string& folder);

    uint32_t GetBatchState() const { return m_batchState; }
    uint32_t GetBatchFailCode() const { return m_batchFailCode; }
    uint32_t GetBatchFilesAltered() const { return m_batchFilesAltered; }
    float GetElapsedTotal() const { return m_elapsedTotal; }
    // The packages the batch holds.
    size_t GetPackageCount() const { return m_packages.size(); }
    // The registered package, or null.
    const BatchPackage* FindPackage(const std::string& name) const;
    // Names in the two queues, in order.
    std::vector<std::string> PriorityQueue() const;
    std::vector<std::string> NormalQueue() const;

protected:
    // Owner callbacks, all empty here.
    virtual void OnBatchPatchSuccessful(uint32_t /*filesAltered*/) {}
    virtual void OnBatchPatchFailed(uint32_t /*code*/) {}
    virtual void OnBatchPatchStopped() {}
    virtual void OnBatchPackageStarted(const char* /*name*/) {}
    virtual void OnBatchPackageProgress(const char* /*name*/, uint32_t /*percent*/) {}
    virtual void OnBatchPackageCompleted(const char* /*name*/, uint32_t /*filesAltered*/, uint64_t /*downloaded*/,
                                         uint64_t /*skipped*/) {}
    virtual void OnBatchPackageFailed(const char* /*name*/, uint32_t /*code*/, uint64_t /*downloaded*/,
                                      uint64_t /*skipped*/) {}
    virtual void OnBatchFileStarted(const char* /*name*/) {}
    virtual void OnBatchFileCurrent(const char* /*name*/) {}
    virtual void OnBatchFileProgress(const char* /*name*/, uint32_t /*percent*/) {}
    virtual void OnBatchFileDone(const char* /*name*/) {}
    virtual void OnBatchFileFailed(const char* /*name*/, uint32_t /*retries*/) {}

    // The patcher's callbacks, turned into the batch's.
    void OnPatchFileValidated(const char* targetPath) override;
    void OnPatchFileStarted(const char* targetPath) override;
    void OnPatchFileSkipped(const char* targetPath) override;
    void OnPatchFileDone(const char* targetPath) override;
    void OnPatchFileFailed(const char* targetPath, uint32_t retries) override;
    void OnPatchFileProgress(const char* targetPath, uint32_t percent) override;
    void OnPatchTotalProgress(uint32_t percent) override;
    void OnPatchCompleted(uint32_t filesAltered, uint64_t bytesDownloaded, uint64_t bytesSkipped) override;
    void OnPatchFailed(uint32_t code, uint64_t bytesDownloaded, uint64_t bytesSkipped) override;
    void OnPatchValidateOnlyCompleted() override;
    void OnPatchValidateOnlyFailed(uint32_t code) override;
    void OnPatcherStopped() override;

private:
    using PackageRef = std::shared_ptr<BatchPackage>;

    void PostStep(uint32_t step);
    void ProcessStep(const uint32_t& step);
    void EndBatch();
    void Enqueue(const PackageRef& package, bool priority);
    void RemoveFromQueues(const PackageRef& package);
    // The name given to the file callbacks.
    const char* FileName(const char* targetPath) const;

    uint32_t m_retryDelayMs;
    uint32_t m_failureLimit;
    std::string m_targetFolder;
    std::string m_dataRoot;
    std::string m_batchCacheFolder;
    std::string m_serverHost;
    uint16_t m_port = 0;
    bool m_fullPaths = false;
    uint32_t m_batchState = kBatchNotInitialised;
    std::map<std::string, PackageRef> m_packages;
    std::deque<PackageRef> m_priorityQueue;
    std::deque<PackageRef> m_normalQueue;
    PackageRef m_current;
    uint32_t m_batchFailCode = 0;
    uint32_t m_batchFilesAltered = 0;
    QVElapsedTime m_clock;
    float m_elapsedTotal = 0.0f;
    QVPayloadEvent<uint32_t> m_batchEvent;
};
