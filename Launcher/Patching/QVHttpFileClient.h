#pragma once
// QVHttpFileClient: downloads files over HTTP with one or more download
// sessions, each on a thread of its own.
//
// The owner's thread queues requests (AddFile) into the pending ring; each
// ready session takes the oldest one. Sessions report what happens as
// indications into the indication ring and post the indication event to the
// owner's thread, which turns each indication into one virtual callback.
// Retries are the owner's decision: the result of OnFileDownloadInterrupted
// and OnFileDownloadFailed says whether the request is given up, retried or
// retried from the start (both files deleted first).
//
// Threads: the client belongs to the thread that made it (the owner's
// thread); every method and every callback runs there, and the owner's loop
// must run for callbacks to arrive. Session threads touch only the
// indication ring, under its lock.
//
// Ownership: the client owns its sessions, its rings and its internet
// handle. Requests are shared by counted reference; the callbacks receive
// the texts of the copy an indication carries, valid during the call.
// A derived class must call Stop in its own destructor if its callbacks
// must see the last interruptions: the base destructor stops the sessions
// but calls no callback.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Launcher/Patching/HttpFileRequest.h"
#include "Launcher/Patching/QVHttpFileSession.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/WinCompat/inet/WinInet.h"

class QVCallbackEvent;

class QVHttpFileClient {
public:
    enum State : uint32_t {
        kNotOpened = 0,
        kOpen = 1,
        kRunning = 2,
        kPaused = 3,
    };

    // What a callback answers about a failed or interrupted download.
    enum UserAction : int {
        UA_STOP = 0,
        UA_RETRY_RESUME = 1,
        UA_RETRY_RESTART = 2,
    };

    // Indication kinds.
    enum IndicationKind : uint32_t {
        kIndReady = 0,
        kIndStopped = 1,
        kIndAccepted = 2,
        kIndSkipped = 3,
        kIndInterrupted = 4,
        kIndOpening = 5,
        kIndOpened = 6,
        kIndProgress = 7,
        kIndDownloaded = 8,
        kIndConnectFailed = 9,
        kIndNameNotResolved = 10,
        kIndTransferFailed = 11,
        kIndDiskFull = 12,
        kIndFileError = 13,
        kIndMismatch = 14,
    };

    // Failure codes of OnFileDownloadFailed.
    enum FailureCode : uint32_t {
        kFailDiskFull = 1,
        kFailConnect = 2,
        kFailNameNotResolved = 3,
        kFailTransfer = 4,
        kFailMismatch = 5,
        kFailFile = 6,
    };

    static constexpr size_t kPendingCapacity = 10000;
    static constexpr size_t kIndicationCapacity = 1000;
    static constexpr size_t kIndicationsPerRun = 64;
    // While this many requests wait behind a session's current one, its
    // routine news waits for the owner's next pass instead of waking it.
    static constexpr size_t kWorkAhead = 2;

    // A count of 0 makes one session.
    explicit QVHttpFileClient(uint32_t sessionCount);
    virtual ~QVHttpFileClient();
    QVHttpFileClient(const QVHttpFileClient&) = delete;
    QVHttpFileClient& operator=(const QVHttpFileClient&) = delete;

    // 0, or 1 unless the client was never opened or the handle failed.
    int Open(const char* agent, uint32_t accessType, uint32_t receiveTimeoutMs, uint32_t sendTimeoutMs);
    // What a size of 0 means: a size nobody knows (bounded by the unknown-size
    // limit), or an empty file (any byte of a body is the wrong length).
    enum SizeRule : uint8_t {
        kZeroSizeUnknown = 0,
        kSizeExact = 1,
    };

    // 0 queued, 1 refused (the pending ring is full). With a root, the
    // target and its temporaries are opened below it without following any
    // link (QV_OS::OpenFileBeneath).
    int AddFile(const char* sourceUrl, const char* targetPath, uint32_t kind, uint32_t nameHash, uint32_t size,
                uint32_t crc, uint32_t headerSize, uint32_t compressedHeaderSize, uint32_t headerCrc, uint8_t force,
                uint8_t elementCheck, SizeRule sizeRule = kZeroSizeUnknown, const char* root = nullptr);
    int Start();
    int Pause();
    int Stop();
    void Clear();

    // The most bytes each session lets a download of unknown size write
    // (QVHttpFileSession::SetUnknownSizeLimit; default 4 GiB).
    void SetUnknownSizeLimit(uint64_t bytes);

    // A GET that ends once the answer's headers are in; nothing is reported.
    static void SendHttpGet(const char* url);

    uint32_t GetState() const { return m_state; }
    uint32_t GetPendingCount() const { return m_pendingCount; }
    uint32_t GetInProgressCount() const { return m_inProgressCount; }
    size_t GetSessionCount() const { return m_sessions.size(); }
    // Indications waiting in the ring (any thread).
    size_t PendingIndications() const;

protected:
    virtual void OnFileDownloadStarted(const char* sourceUrl, const char* targetPath, uint32_t nameHash);
    virtual void OnFileDownloadSkipped(const char* sourceUrl, const char* targetPath, uint32_t bytes, uint32_t crc,
                                       uint32_t writeTimeLow, uint32_t writeTimeHigh, uint32_t nameHash);
    virtual int OnFileDownloadInterrupted(const char* sourceUrl, const char* targetPath, uint32_t bytes,
                                          uint32_t size, uint32_t nameHash);
    virtual void OnFileDownloadProgress(const char* sourceUrl, const char* targetPath, uint32_t bytes,
                                        uint32_t size, uint32_t nameHash);
    virtual int OnFileDownloaded(const char* sourceUrl, const char* targetPath, uint32_t kind, uint32_t bytes,
                                 uint32_t crc, uint32_t bytesReceived, uint32_t writeTimeLow,
                                 uint32_t writeTimeHigh, uint32_t nameHash);
    virtual int OnFileDownloadFailed(uint32_t failureCode, const char* sourceUrl, const char* targetPath,
                                     uint32_t bytes, uint32_t size, uint32_t connectionFailures,
                                     uint32_t transferFailures, uint32_t fileFailures,
                                     uint32_t verificationFailures, uint32_t nameHash);
    virtual void OnAllFilesProcessed();
    // Handles the indications of the ring, up to kIndicationsPerRun per
    // run, each callback before the next; runs on the owner's thread.
    virtual void IndicationEvent();
    // While this answers true no indication is handled: an owner that posts
    // work from a callback holds the indications until that work ran, then
    // calls ResumeIndications.
    virtual bool IndicationsHeld() const { return false; }
    void ResumeIndications();

private:
    class Session;
    struct Indication {
        uint32_t kind = 0;
        uint32_t session = 0;
        CountedRef<HttpFileRequest> request;
    };

    // From a session thread.
    void SendIndication(uint32_t kind, uint32_t session, HttpFileRequest* request);
    // The wake a session thread put off until its next wait.
    static void WakeOwner(void* client);
    void ProcessNextFile(uint32_t session);
    // Hands a busy session the oldest pending requests to start after its
    // current one, until it holds as many as it takes or none is left.
    void QueueNextFiles(uint32_t session);
    void GiveWorkToIdleSessions();
    void IdleCheck(uint32_t session);
    // True when the session took its next request.
    bool HandOutEarly(uint32_t session);
    void HandleUserAction(int action, CountedRef<HttpFileRequest> request);
    void HandleIndication(Indication& indication);

    uint32_t m_state = kNotOpened;
    HINTERNET m_internet = nullptr;
    std::vector<std::unique_ptr<Session>> m_sessions;
    std::deque<CountedRef<HttpFileRequest>> m_pending;
    mutable QVCriticalSection m_indicationLock;
    std::deque<Indication> m_indications;  // under m_indicationLock
    std::unique_ptr<QVCallbackEvent> m_indicationEvent;
    uint32_t m_pendingCount = 0;
    uint32_t m_inProgressCount = 0;
    bool m_held = false;
    // The thread that made the client (the owner's).
    QV_OS::ThreadId m_owner;
};
