#pragma once
// The download engines of QVHttpFileSession, private to the session's units
// (the session, HttpDownloadEngines.cpp, WadDownloadEngines.cpp) and their
// tests; callers see only the session and the client.
//
// An engine takes one request at a time (Begin) and moves it on by one step
// per run of its session's step event (Step): one block read, written or
// inflated, or one package element. Its results are QVHttpFileSession's
// engine results; its step results kAgain, kFinished or kFailed.
//
// Threads: an engine belongs to its session and runs on the session thread
// only; the session's destructor and its stop close and discard what an
// engine has open once that thread no longer runs a step.
//
// Ownership: the session owns its engines; an engine holds its own copy of
// the request, the files and internet handles it opened, and the local
// package it was given.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Utility/SharedPointer/SharedPointer.h"
#include "Launcher/Patching/HttpFileRequest.h"
#include "Launcher/Patching/QVHttpFileSession.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/WinCompat/inet/WinInet.h"

class FileDisk;
class UtdTable;
class WadElement;
class WadFile;

// The common part of the download engines. An engine belongs to its session
// and runs on the session thread only.
class QVHttpFileSession::Engine {
public:
    enum State : uint32_t {
        kIdle = 0,
        kCheckingDiskSpace = 1,
        kOpening = 2,
        kDownloading = 3,
    };

    explicit Engine(QVHttpFileSession* session) : m_session(session) {}
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // 0 taken, 1 busy.
    virtual int Begin(HttpFileRequest* request);
    // kAgain, kFinished or kFailed.
    virtual int Step();
    virtual void CloseUrl();
    virtual void End();
    virtual void CloseFile();
    virtual int OpenUrl(uint32_t* result) = 0;
    virtual int DownloadFile(uint32_t* result) = 0;
    // The engine result of a system error.
    virtual uint32_t ClassifyError(uint32_t systemError);
    // Removes what a failed download left half written; nothing here.
    virtual void DiscardPartial() {}

    uint32_t GetState() const { return m_state; }

protected:
    // Reads the next block into the buffer; false after logging a failure.
    HttpFileRequest& Request() { return *m_request; }
    QVHttpFileSession& Session() { return *m_session; }
    // The numeric address of the URL's host (resolved with port 80), for
    // failure logs; the host text when it does not resolve.
    static std::string HostAddressText(const std::string& url);
    // "text/html", compared on the media type alone.
    static bool IsHtml(const char* contentType);
    // Opens `path` for writing after creating its folders and making it
    // writable; false with the engine result in `result`.
    bool PrepareWrite(const std::string& path, uint32_t* result, const char* failureFormat);
    // Replaces `target` by `temporary` in one rename, keeping the target's
    // permission bits.
    bool ReplaceTarget(const std::string& temporary, const std::string& target, uint32_t* result);
    // The most bytes a file of unknown size may get: the free space the
    // start-up check saw less its margin, and the session's limit; `overResult`
    // is the result of passing it (4 for the free space, else `limitResult`).
    uint64_t UnknownSizeBound(uint32_t limitResult, uint32_t* overResult);
    // True for a symbolic link (never followed: its mode is not ours to change).
    static bool IsLink(const std::string& path);
    // The most bytes the target may get: the request's size when it is known
    // (an exact size of 0 is an empty file), else UnknownSizeBound.
    uint64_t TargetSizeBound(uint32_t limitResult, uint32_t* overResult);

    uint32_t m_state = kIdle;
    QVHttpFileSession* m_session;
    CountedRef<HttpFileRequest> m_request;
    OSFile m_file;
    HINTERNET m_url = nullptr;
    std::vector<uint8_t> m_buffer;
    QVElapsedTime m_progressClock;
    // Free bytes when the request began (the disk-space check).
    uint64_t m_freeSpace = 0;
    // Bytes written into the file being written now.
    uint64_t m_written = 0;

private:
    void ReportFailure(uint32_t result, bool opening);
};

// Kind 0 (and what has no engine of its own): the whole file, written into
// target + ".tmp" and renamed over the target once its size and CRC hold.
class QVHttpFileSession::DownloadEngine : public Engine {
public:
    using Engine::Engine;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void DiscardPartial() override;

protected:
    // The status check common to the engines that open a URL: an error
    // status fails with result 2.
    bool CheckStatus(uint32_t* result);
    // Opens the source URL and checks its status, and its Content-Length
    // against `expected` (0: none) unless the type is "text/html"; `length`
    // is 0 when the server gave none. A Content-Length that does not parse
    // below 2^32, or one past the unknown-size bound, fails. False with the
    // engine result. `compressed` picks the gzip engine's texts.
    bool OpenChecked(const char* place, const char* name, uint32_t expected, bool compressed, uint32_t* length,
                     uint32_t* result);
    // Reads one block and appends it to the file at `path`: kAgain after a
    // block, kFinished at the end of the body (file and URL closed), kFailed
    // with the result. The file never gets more than `bound` bytes: a body
    // that goes on fails with `overResult` and its extra bytes unwritten.
    int CopyBlock(const char* place, const std::string& path, bool compressed, uint64_t bound, uint32_t overResult,
                  uint32_t* result);
    std::string m_temporaryPath;
    // CRC-32 of the bytes written so far.
    uint32_t m_writtenCrc = 0;
    // The write time of the file CopyBlock closed at the end of its body.
    uint64_t m_closedWriteTime = 0;
};

// Kind 1 with a compressed size: the ".gz" file, then inflated into
// target + ".tmp" one block of output per step (never past the request's
// size) and renamed over the target once its size and CRC hold.
class QVHttpFileSession::ComprDownloadEngine : public DownloadEngine {
public:
    using DownloadEngine::DownloadEngine;
    ~ComprDownloadEngine() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void CloseFile() override;
    void DiscardPartial() override;

private:
    // Opens the ".gz" for reading and the ".tmp" for writing.
    int BeginInflate(uint32_t* result);
    // Inflates one block into the ".tmp"; at the end, checks and renames it.
    int InflateBlock(uint32_t* result);
    int FinishInflate(uint32_t* result);

    std::string m_compressedPath;
    uint32_t m_expectedCompressed = 0;
    // The ".gz" being inflated (zlib's gzFile); null while it downloads.
    struct gzFile_s* m_inflating = nullptr;
};

// Kind 2: one byte range written into an existing package and recorded in
// its ".utd" side file.
class QVHttpFileSession::SegDownloadEngine : public Engine {
public:
    using Engine::Engine;
    int Begin(HttpFileRequest* request) override;
    void CloseFile() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    // 0 sent, 1 failed.
    int SendHttpGetRange(uint32_t first, uint32_t last);

protected:
    // Connects to the source URL's host and opens the GET request of the
    // ranges; false with the engine result, logged with `name`'s texts.
    bool OpenConnection(const char* place, const char* name, uint32_t* result);
    // True when the answer is 206 with exactly that range.
    bool CheckRangeAnswer(uint32_t first, uint32_t last);
    // True when the range's body ends where the asked range does: a body that
    // runs past it is the wrong length, however the server framed it.
    bool RangeBodyEnds(const char* place);
    // Closes the connection and request handles.
    void CloseConnection();

    HINTERNET m_hConnect = nullptr;
    HINTERNET m_hHTTPFile = nullptr;

private:
    int RequestSegment(uint32_t* result);
    int DownloadSegment(uint32_t* result);

    bool m_segmentRequested = false;
    uint32_t m_offset = 0;
    uint32_t m_size = 0;
    uint32_t m_received = 0;
    uint32_t m_crc = 0;
    std::vector<uint8_t> m_segment;
};

// Kind 3: a package rebuilt from its header (".wad.hdr.gz", inflated) and
// its elements: those an interrupted attempt left in target + ".tmp" and
// those of the old local package whose bytes check out are kept; the others
// are fetched as byte ranges of the server's package, one range per run of
// elements to fetch, on the engine's one connection. The rebuilt file
// replaces the target only when its CRC-32 is the request's.
//
// The header steers every range and write: before anything beyond it is
// written, CheckHeader holds its table to the layout the server's packages
// have (result 7 otherwise). A failed attempt keeps the ".tmp" for the next.
class QVHttpFileSession::WadDownloadEngine : public SegDownloadEngine {
public:
    explicit WadDownloadEngine(QVHttpFileSession* session);
    ~WadDownloadEngine() override;

    int Begin(HttpFileRequest* request) override;
    void CloseFile() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void DiscardPartial() override;

    // The old local package (may be null); the engine owns it.
    virtual void SetLocalPackage(std::unique_ptr<WadFile> package);

    // Checks a decompressed header and table for the layout the element
    // engines rely on: magic and version, at most (headerSize - 13) / 22
    // entries, the table ending at headerSize, names of 1 to 256 bytes in
    // strictly ascending byte order, stored sizes at most `requestSize`, data
    // contiguous from headerSize in name order and ending at `requestSize`.
    // True when it holds; otherwise `problem` names the first bad entry.
    static bool CheckHeader(const uint8_t* header, uint32_t headerSize, uint32_t requestSize, std::string* problem);
    // The largest header a package may announce: it is inflated in memory.
    static constexpr uint32_t kMaxHeaderSize = 64u << 20;
    // True when a header of `headerSize` bytes can come from `compressed`
    // bytes of gzip, lies within a package of `size` bytes and within
    // kMaxHeaderSize; otherwise `problem` says why not.
    static bool HeaderSizeIsPlausible(uint32_t headerSize, uint32_t compressed, uint32_t size, std::string* problem);

protected:
    enum SubStep : uint32_t {
        kRequestHeader = 1,
        kDownloadHeader = 2,
        kElements = 3,
    };

    virtual int RequestWadHeader(uint32_t* result);
    virtual int DownloadWadHeader(uint32_t* result);
    // Opens the work file as a package once its header is written.
    virtual int AfterHeader(uint32_t* result);
    // One element step of the rebuild.
    virtual int ElementStep(uint32_t* result);

    // The stored bytes of the element at its offset in the work file, when
    // they lie below the resume size and their CRC-32 is the element's.
    bool ResumedElementIsGood(const WadElement& element);
    // A malloc buffer of stored bytes, as the package reader hands them out.
    struct FreeBytes {
        void operator()(uint8_t* bytes) const;
    };
    using StoredBytes = std::unique_ptr<uint8_t, FreeBytes>;
    // The element's stored bytes from the old package when its entry matches
    // and their CRC-32 is the element's; false otherwise.
    bool ReusableBytes(const WadElement& element, StoredBytes& bytes);
    // Writes bytes at `offset` of the work file; false with the result.
    bool WriteAt(uint32_t offset, const uint8_t* bytes, uint32_t length, const char* failureFormat,
                 uint32_t* result);
    // Forgets what an interrupted attempt left behind `offset`.
    void DropResume(uint32_t offset);

    std::string m_workPath;
    uint64_t m_resumeSize = 0;
    uint32_t m_subStep = kRequestHeader;
    std::unique_ptr<WadFile> m_localPackage;
    std::unique_ptr<FileDisk> m_localFile;
    std::unique_ptr<WadFile> m_workPackage;
    // The work package's elements in name order (their data order).
    std::vector<SharedPointer<WadElement>> m_elements;
    size_t m_next = 0;

private:
    // Inflates the downloaded ".wad.hdr.gz" into `header` (deleting it) and
    // checks its size, CRC-32 and table; false with the result.
    bool InflateHeader(std::vector<uint8_t>* header, uint32_t* result);
    int SendCumulativeHttpRequest(uint32_t* result);
    int DownloadWadBlock(uint32_t* result);
    int FinishPackage(uint32_t* result);

    HINTERNET m_hHeader = nullptr;
    OSFile m_headerFile;
    std::string m_headerPath;
    uint32_t m_headerRemaining = 0;
    uint32_t m_headerReceived = 0;
    uint32_t m_rangeStart = 0;
    uint32_t m_rangeLength = 0;
    uint32_t m_rangeRemaining = 0;
    uint32_t m_rangeWritten = 0;
    // A reusable element's bytes kept while the range before it is fetched.
    StoredBytes m_reused;
    size_t m_reusedIndex = SIZE_MAX;
};

// Kind 4: a dynamic package, rebuilt from what is available locally (the
// ".tmp" and the old package), zero-filled elsewhere; nothing is fetched
// beyond its header. Its ".utd" lists the elements whose bytes were written.
// The finish never lets a zero-filled element read as current: the ".utd" is
// first replaced by an empty one, then the package is renamed, then the new
// ".utd" (written under a temporary name) is renamed over the empty one.
class QVHttpFileSession::DynWadDownloadEngine : public WadDownloadEngine {
public:
    using WadDownloadEngine::WadDownloadEngine;

protected:
    int AfterHeader(uint32_t* result) override;
    int ElementStep(uint32_t* result) override;

private:
    int FinishDynamicPackage(uint32_t* result);

    // Elements written from real bytes, in the order written.
    std::vector<SharedPointer<WadElement>> m_written;

public:
    ~DynWadDownloadEngine() override;

private:
    // Bytes of zeros still to write for the current element.
    uint32_t m_zerosLeft = 0;
};

// Kind 4, current, with the element-check flag: the package's elements are
// checked against their CRC-32, one per step (those the ".utd" marks
// current, or all without one), and the ".utd" is replaced by one listing the
// good ones. An empty ".utd" is done at once.
class QVHttpFileSession::DynWadValidateEngine : public DownloadEngine {
public:
    explicit DynWadValidateEngine(QVHttpFileSession* session);
    ~DynWadValidateEngine() override;

    int Begin(HttpFileRequest* request) override;
    int Step() override;
    void CloseFile() override;
    int OpenUrl(uint32_t* result) override;
    int DownloadFile(uint32_t* result) override;
    void DiscardPartial() override {}
    virtual void SetPackage(std::unique_ptr<WadFile> package);

private:
    enum Phase : uint32_t {
        kLoadSideFile = 1,
        kListElements = 2,
        kCheckElements = 3,
    };

    int CheckElement(uint32_t* result);
    int WriteSideFile(uint32_t* result);

    uint32_t m_phase = kLoadSideFile;
    std::unique_ptr<WadFile> m_package;
    std::unique_ptr<UtdTable> m_utd;
    std::vector<SharedPointer<WadElement>> m_toCheck;
    std::vector<SharedPointer<WadElement>> m_good;
    size_t m_checked = 0;
    uint32_t m_checkCount = 0;  // elements to check + 1
    int m_handle = -1;
    uint64_t m_fileSize = 0;
};
