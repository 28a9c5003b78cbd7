#pragma once
// Patcher: brings one package up to date. It is a client session to the
// patch server (ClientSession) and an HTTP download client
// (QVHttpFileClient). A run asks the server where the latest file list lies
// (MSG_LATEST_FILE_LIST_V2), downloads the list unless the local copy is
// current, then downloads, skips or validates every file of the package's
// table. Mode 0 instead asks for the package's next version
// (MSG_NEXT_VERSION) and keeps it in the version file.
//
// The run is a state machine: transitions {action, next state} are posted
// through one payload event that queues a copy per post, so they run one at
// a time, in posting order, after the handler that posted them returns.
// Every run ends in state 1 with OnPatcherStopped; OnPatchCompleted,
// OnPatchFailed and the validate-only callbacks come before it.
//
// Connection losses while connecting or waiting for a reply are retried by
// the patcher's own reconnect timer (the session's reconnect delay stays 0).
// Download failures are counted per file: up to the failure limit in a row
// resume, up to twice the limit restart the file, one more fails the run.
//
// Server names become paths on the player's disk through one check: after
// '\\' becomes '/', a target name (TarFileName, else SrcFileName) and the
// list's name must be relative names without "..". A refused file name fails
// the run with code 8, a refused list name with code 14; nothing is written.
//
// What the patcher keeps between runs lives in its cache folder: the version
// file of a package ("VER_<package>.dat", one u32), its CRC cache
// ("CRC_<package>.dat", 24-byte records of files known good) and the latest
// file list. File names: every '/' and '\\' of the package name becomes '-'.
// The version file is always folder + "/VER_" + name + ".dat"; the CRC cache
// is folder + "CRC_" + name + ".dat" when the folder text ends in '\\', else
// folder + "/CRC_" + name + ".dat". The CRC cache lets a file count as good
// by its size and write time: records [0, start) are confirmed in this run,
// records [start, start + count) were loaded and are not matched yet. Only
// the confirmed region is saved.
//
// Threads: everything runs on the thread that built the patcher (its loop
// must run): session callbacks, replies, download callbacks, timers and
// transitions. Reference counted like every session: owners hold a
// CountedRef, and a callback must not drop the last reference.
//
// Failure: codes of OnPatchFailed as the README lists them; log lines in
// "CORE_PATCH_SYS".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Utility/EventDispatcher/EventDispatcher.h"
#include "Launcher/Patching/LatestFileList.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVNetwork/libSession/ClientSession.h"

// Fixed periods and limits of the patcher's session with the patch server.
struct PatcherTiming {
    uint32_t replyTimeoutMs = 10000;  // also the connect time-out
    uint32_t httpTimeoutMs = 300000;  // receive and send time-outs of the downloads
    uint32_t reconnectDelaysMs[3] = {500, 1000, 2000};  // first, second, every later attempt
    uint32_t reconnectAttempts = 12;
};

class Patcher : public ClientSession, public QVHttpFileClient {
public:
    // The CRC cache of one package.
    class CrcCache {
    public:
        static constexpr uint32_t kMaxRecords = 8000;
        static constexpr uint32_t kRecordSize = 24;

        struct Record {
            uint32_t nameHash = 0;
            uint32_t size = 0;
            uint32_t crc = 0;
            uint32_t reserved = 0;
            uint64_t writeTime = 0;  // milliseconds since 1970
        };

        CrcCache();
        ~CrcCache();
        CrcCache(const CrcCache&) = delete;
        CrcCache& operator=(const CrcCache&) = delete;

        // Empties the cache, then loads every record of the package's file as
        // unconfirmed; 0 loaded, 1 not (missing, unreadable, misaligned or
        // above 8000 records: the cache stays empty).
        int LoadCacheFile(const std::string& packageName, const std::string& folder);
        // Makes the package's file hold the confirmed records; 0 saved, 1
        // not. A write that fails part-way leaves no file. The first save
        // after a load writes the whole file as "<file>.tmp" and puts it in
        // place in one rename; later saves to the same file append the
        // records confirmed since, in one write that stays within one page
        // (a record that would cross a page boundary rewrites the whole file
        // instead), so a kill at any moment leaves the old file or the new
        // one whole.
        int SaveCacheFile(const std::string& packageName, const std::string& folder);

        // The index of the first unconfirmed record with these three fields,
        // or -1.
        int32_t Find(uint32_t nameHash, uint32_t size, uint32_t crc) const;
        // Moves the unconfirmed record at `index` to the front of the
        // unconfirmed region and makes it the last confirmed one.
        void Confirm(uint32_t index);
        // Records a file as good (confirmed); nothing changes when 8000 are
        // confirmed already.
        void Add(uint32_t nameHash, uint32_t size, uint32_t crc, uint64_t writeTime);
        void DropUnconfirmed() { m_count = 0; }

        uint32_t GetStart() const { return m_start; }
        uint32_t GetCount() const { return m_count; }
        const Record& GetRecord(uint32_t index) const { return m_records[index]; }

        static std::string FilePath(const std::string& packageName, const std::string& folder);

    private:
        void EncodeRecords(uint32_t from, uint32_t to, std::vector<uint8_t>* bytes) const;
        int SaveWhole(const std::string& path, uint32_t count);
        bool AppendSaved(uint32_t count);
        void ForgetSavedFile();

        std::unique_ptr<Record[]> m_records;
        uint32_t m_start = 0;
        uint32_t m_count = 0;
        // The file the last save wrote (kept open for appends) and how many
        // records it holds, all equal to the array's first ones.
        std::string m_savedPath;
        int m_savedHandle = -1;
        uint32_t m_savedCount = 0;
    };

    static constexpr uint32_t kNoVersion = 0xFFFFFFFF;

    enum PatcherState : uint32_t {
        PS_Created = 0,
        PS_Stopped = 1,
        PS_Starting = 2,
        PS_Started = 3,
        PS_Connecting = 4,
        PS_WaitNextVersion = 5,
        PS_WaitFileList = 6,
        PS_ListQueued = 8,
        PS_ListDownloading = 9,
        PS_ListCurrent = 10,
        PS_FilesDownloading = 11,
        PS_Stopping = 12,
    };
    enum Mode : uint32_t {
        kModeVersionFile = 0,
        kModeLatestList = 1,
        kModeLatestListCache = 2,
        kModeValidateOnly = 3,
    };
    // Actions of a transition.
    enum Action : uint32_t {
        ACT_StartPatcher = 1,
        ACT_ConnectPatchServer = 2,
        ACT_DisconnectPatchServer = 3,
        ACT_SendNextVersion = 4,
        ACT_SendLatestFileList = 5,
        ACT_DownloadFiles = 6,
        ACT_PackageWork = 7,
        ACT_StopPatcher = 8,
        ACT_Stopped = 9,
    };
    // Codes of OnPatchFailed.
    enum FailCode : uint32_t {
        kCodeConnect = 1,
        kCodeNoReply = 2,
        kCodeConnectionLost = 3,
        kCodeInvalidVersion = 4,
        kCodeVersionFile = 5,
        kCodeNextVersionMessage = 6,
        kCodeUnsupportedVersion = 7,
        kCodeStartDownload = 8,
        kCodeDownload = 9,
        kCodeUnknownPackage = 11,
        kCodeListAdd = 14,
        kCodeListLoad = 16,
        kCodeDiskFull = 17,
        kCodeFileLocked = 18,
        kCodeLocale = 19,
    };
    // Package status answers of IsPackageCurrent (the batch patcher's).
    enum PackageCheck : uint32_t {
        kCheckNoList = 0,
        kCheckNotInList = 1,
        kCheckNeedsPatching = 2,
        kCheckCurrent = 5,
    };

    struct Transition {
        uint32_t action = 0;
        uint32_t nextState = 0;
    };

    using Timing = PatcherTiming;

    // `httpSessions` download sessions (0 gives 1).
    explicit Patcher(uint32_t httpSessions = 1, const Timing& timing = Timing());
    Patcher(uint32_t httpSessions, uint32_t replyTimeoutMs, uint32_t httpTimeoutMs);
    ~Patcher() override;
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // 0 accepted, 1 refused (any state but 0 and 1). `cacheFolder` null or
    // empty: the target folder.
    int StartPatcher(uint32_t mode, const char* packageName, const char* targetFolder, const char* dataRoot,
                     const char* serverHost, uint16_t port, uint32_t retryDelayMs, uint32_t failureLimit,
                     const char* cacheFolder);
    // 0 when a stop was posted, 1 in states 0 and 1.
    int StopPatcher();
    // 0 when a reconnection was posted (states 9 and 11), else 1.
    int ReconnectPatchServer();
    void ClearListRequestTime() { m_latestList.ClearTimeStamp(); }
    // The package's status for the batch patcher: 0 no list loaded, 1 not in
    // the list, 2 needs patching, 5 every file covered by the CRC cache.
    uint32_t IsPackageCurrent(const std::string& packageName);

    uint32_t GetState() const { return m_state; }
    uint32_t GetMode() const { return m_mode; }
    void SetMode(uint32_t mode) { m_mode = mode; }
    const std::string& GetPackageName() const { return m_packageName; }
    uint32_t GetCurrentVersion() const { return m_currentVersion; }
    uint32_t GetLatestVersion() const { return m_latestVersion; }
    uint8_t GetForceFlag() const { return m_force; }
    void SetForceFlag(uint8_t force) { m_force = force; }
    uint8_t GetElementCheckFlag() const { return m_elementCheck; }
    void SetElementCheckFlag(uint8_t check) { m_elementCheck = check; }
    const std::string& GetLocale() const { return m_locale; }
    void SetLocale(const std::string& locale) { m_locale = locale; }
    uint32_t GetLastFailCode() const { return m_lastFailCode; }
    // Bytes of every run so far, and of the file being downloaded.
    uint64_t GetTotalBytesDownloaded() const { return m_totalBytesDownloaded; }
    uint64_t GetTotalBytesDiscarded() const { return m_totalBytesDiscarded; }
    uint64_t GetBytesCurrentFile() const { return m_bytesCurrentFile; }
    const Timing& GetTiming() const { return m_timing; }

    // The validate-only slice list is process-wide; this forgets it (its
    // names, slice size and cursor), so the next dummy package builds it
    // again from the loaded list.
    static void ResetValidateOnlySlices();

    // The largest latest file list taken (default 64 MiB): a list described
    // larger is refused (code 14), one of unknown size is downloaded no
    // further, and a local one larger is never loaded. Also the client's
    // unknown-size limit, since every other file has the list's size.
    void SetListSizeLimit(uint32_t bytes);
    uint32_t GetListSizeLimit() const { return m_listSizeLimit; }
    static constexpr uint32_t kDefaultListSizeLimit = 64u << 20;

    // The folder of the version and CRC cache files and of the list.
    void SetCacheFolder(const std::string& folder) { m_cacheFolder = folder; }
    const std::string& GetCacheFolder() const { return m_cacheFolder; }

    // The stored version, or kNoVersion when the file cannot be opened or
    // holds fewer than 4 bytes.
    uint32_t LoadVersion(const std::string& packageName);
    // 0 written, 1 failed.
    int StoreVersion(const std::string& packageName, uint32_t version);
    // QV_OS::DeleteFile's result: 0 deleted.
    int EraseStoredVersion(const std::string& packageName);

    CrcCache& GetCrcCache() { return m_crcCache; }
    LatestFileList& GetLatestList() { return m_latestList; }

    // The package name with every '/' and '\\' turned into '-'.
    static std::string SafePackageName(const std::string& packageName);
    static std::string VersionFilePath(const std::string& packageName, const std::string& folder);

protected:
    // Owner callbacks, all empty here.
    virtual void OnPatchServerConnected() {}
    virtual void OnPatchServerDisconnected() {}
    virtual void OnLatestFileListReady() {}
    virtual void OnPatchFileValidated(const char* /*targetPath*/) {}
    virtual void OnPatchFileStarted(const char* /*targetPath*/) {}
    virtual void OnPatchFileSkipped(const char* /*targetPath*/) {}
    virtual void OnPatchFileDone(const char* /*targetPath*/) {}
    virtual void OnPatchFileFailed(const char* /*targetPath*/, uint32_t /*retries*/) {}
    virtual void OnPatchFileProgress(const char* /*targetPath*/, uint32_t /*percent*/) {}
    virtual void OnPatchTotalProgress(uint32_t /*percent*/) {}
    virtual void OnPatchCompleted(uint32_t /*filesAltered*/, uint64_t /*bytesDownloaded*/, uint64_t /*bytesSkipped*/) {}
    virtual void OnPatchFailed(uint32_t /*code*/, uint64_t /*bytesDownloaded*/, uint64_t /*bytesSkipped*/) {}
    virtual void OnPatchValidateOnlyCompleted() {}
    virtual void OnPatchValidateOnlyFailed(uint32_t /*code*/) {}
    virtual void OnPatcherStopped() {}

    // Session hooks.
    void ConnectComplete() override;
    void ConnectFailed() override;
    void AppProcessMessage(CountedRef<MsgBuffer>& message) override;
    bool AppCloseConnection() override;

    // Download callbacks.
    void OnFileDownloadStarted(const char* sourceUrl, const char* targetPath, uint32_t nameHash) override;
    void OnFileDownloadSkipped(const char* sourceUrl, const char* targetPath, uint32_t bytes, uint32_t crc,
                               uint32_t writeTimeLow, uint32_t writeTimeHigh, uint32_t nameHash) override;
    void OnFileDownloadProgress(const char* sourceUrl, const char* targetPath, uint32_t bytes, uint32_t size,
                                uint32_t nameHash) override;
    int OnFileDownloaded(const char* sourceUrl, const char* targetPath, uint32_t kind, uint32_t bytes, uint32_t crc,
                         uint32_t bytesReceived, uint32_t writeTimeLow, uint32_t writeTimeHigh,
                         uint32_t nameHash) override;
    int OnFileDownloadFailed(uint32_t failureCode, const char* sourceUrl, const char* targetPath, uint32_t bytes,
                             uint32_t size, uint32_t connectionFailures, uint32_t transferFailures,
                             uint32_t fileFailures, uint32_t verificationFailures, uint32_t nameHash) override;
    void OnAllFilesProcessed() override;

    // Reply handlers (the catalogue's handler event names).
    int MSG_RawText(DMLRecord& record);
    int MSG_RawRecord(DMLRecord& record);
    int MSG_CustomDict(DMLRecord& record);
    int MSG_CustomRecord(DMLRecord& record);
    int MSG_LatestFileListV2(DMLRecord& record);
    int MSG_NextVersion(DMLRecord& record);

    void PostTransition(uint32_t action, uint32_t nextState);
    void ProcessTransition(const Transition& transition);
    // Steps posted to this thread (transitions, the batch patcher's steps)
    // and not run yet hold the download indications, so that a step a
    // callback posted runs before the next indication.
    void StepQueued();
    void StepDone();
    bool IndicationsHeld() const override { return m_queuedSteps != 0; }

    // The package work of action 7.
    void DoDownloadPackageFiles();
    void DoValidateOnlyPackageFiles();
    void DoDownloadFileSegs();
    // 0 every file valid, 1 a file missing or invalid.
    int ValidateSinglePackageFiles(const std::string& packageName, DMLTable& table);
    // The package's table, with the locale prefix rule.
    DMLTable* FindPackageTable(const std::string& packageName);

    // The segment request (byte range of a dynamic package); cleared at
    // every start.
    void SetSegmentRequest(const std::string& name, uint32_t offset, uint32_t size, uint32_t crc);
    // The folders a package check and the next run use (the batch
    // patcher's settings); an empty cache folder is the target folder.
    void SetFolders(const std::string& targetFolder, const std::string& cacheFolder);
    // target folder + the entry's target name, once the name is a safe
    // relative path ('\\' read as '/'); false, logged, otherwise.
    bool TargetPathOf(const FileListEntry& entry, std::string& path) const;
    const std::string& GetTargetFolder() const { return m_targetFolder; }
    // The folder every target stays below (empty when the target folder
    // does not end in '/').
    std::string TargetRoot() const;

    std::string m_cacheFolder;
    CrcCache m_crcCache;
    LatestFileList m_latestList;

private:
    void RunTransition(const Transition& transition);
    void DoStartPatcher();
    void DoConnectPatchServer();
    void DoDisconnectPatchServer();
    void SendNextVersion();
    void SendLatestFileList();
    void DoDownloadFiles();
    void DoPackageWork();
    void DoStopPatcher(uint32_t nextState);
    void DoStopped();
    bool SendRequest(DMLRecord& record, const char* name);
    void ServerReplyTimedOut();
    void OnReconnectTimerExpired();
    void ZeroTotals();
    // Logs the code's text, sets the last fail code and calls OnPatchFailed.
    void Fail(uint32_t code, uint64_t bytesDownloaded = 0, uint64_t bytesSkipped = 0);
    void CompleteRun(bool detailed);
    bool QueueFile(const FileListEntry& entry, const std::string& targetPath);
    void FailToStartDownload(const char* text);

    Timing m_timing;
    uint32_t m_state = PS_Created;
    uint32_t m_mode = kModeLatestListCache;
    std::string m_packageName;
    std::string m_targetFolder;
    std::string m_dataRoot;
    std::string m_urlPrefix;
    std::string m_urlSuffix;
    std::string m_locale;
    uint8_t m_force = 0;
    uint32_t m_listSizeLimit = kDefaultListSizeLimit;
    uint8_t m_elementCheck = 0;
    uint32_t m_retryDelayMs = 0;
    uint32_t m_failureLimit = 0;
    uint32_t m_currentVersion = 0;
    uint32_t m_latestVersion = 0;

    uint32_t m_lastFailCode = 0;
    uint32_t m_filesQueued = 0;
    uint32_t m_filesProcessed = 0;
    uint32_t m_filesAltered = 0;
    uint64_t m_bytesToDownload = 0;
    uint64_t m_bytesSkipped = 0;
    uint64_t m_bytesDownloaded = 0;
    uint64_t m_bytesCurrentFile = 0;
    uint64_t m_totalBytesDownloaded = 0;
    uint64_t m_totalBytesDiscarded = 0;
    uint32_t m_consecutiveFailures = 0;
    uint32_t m_listRequests = 0;
    uint32_t m_reconnectAttemptsLeft = 0;
    uint32_t m_queuedSteps = 0;

    std::string m_segmentName;
    uint32_t m_segmentOffset = 0;
    uint32_t m_segmentSize = 0;
    uint32_t m_segmentCrc = 0;

    QVTimedEvent m_replyTimer;
    QVTimedEvent m_reconnectTimer;
    QVPayloadEvent<Transition> m_transitionEvent;
    EventDispatcher m_dispatcher;
    EventHandlerList m_handlers{&m_dispatcher};
};
