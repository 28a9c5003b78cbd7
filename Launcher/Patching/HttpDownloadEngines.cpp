// The engines of a download session: the common step, the whole-file
// engine, the gzip engine and the byte-range engine.

#include <fcntl.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/DownloadEngines.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"

namespace {

constexpr const char* kCategory = "CORE_HTTP_FILE";
constexpr uint32_t kOpenUrlFlags = 0x84440100;
constexpr uint32_t kOpenRequestFlags = 0x84440300;
constexpr uint32_t kOutOfMemoryStorage = 0x80030070;
constexpr double kProgressPeriodSeconds = 0.25;

bool QueryNumber(HINTERNET handle, uint32_t query, uint32_t* value) {
    uint32_t length = sizeof(*value);
    return HttpQueryInfoA(handle, query | HTTP_QUERY_FLAG_NUMBER, value, &length, nullptr) != FALSE;
}

bool QueryText(HINTERNET handle, uint32_t query, std::string* text) {
    uint32_t length = 0;
    if (HttpQueryInfoA(handle, query, nullptr, &length, nullptr)) return false;
    if (QV_OS::GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0) return false;
    std::string buffer(length, '\0');
    if (!HttpQueryInfoA(handle, query, buffer.data(), &length, nullptr)) return false;
    buffer.resize(length);
    *text = std::move(buffer);
    return true;
}

uint64_t WriteTimeOf(const std::string& path) {
    QV_OS::FileTimes times;
    return QV_OS::GetFileTimesByPath(path.c_str(), &times) == 0 ? times.lastWrite : 0;
}

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}


}  // namespace

// ---- The common part ---------------------------------------------------------

QVHttpFileSession::Engine::~Engine() {
    m_file.Close();
    if (m_url != nullptr) InternetCloseHandle(m_url);
}

int QVHttpFileSession::Engine::Begin(HttpFileRequest* request) {
    if (m_state != kIdle) return 1;
    m_request.Assign(request);
    // The block of the file before is reused as it stands: every read
    // fills what it hands on.
    m_buffer.resize(kBlockSize);
    m_freeSpace = 0;
    m_written = 0;
    m_state = kCheckingDiskSpace;
    return 0;
}

void QVHttpFileSession::Engine::CloseUrl() {
    if (m_url != nullptr) {
        InternetCloseHandle(m_url);
        m_url = nullptr;
    }
}

void QVHttpFileSession::Engine::End() {
    m_state = kIdle;
    // One block stays for the next file; a larger buffer (a package's
    // element read whole) goes.
    if (m_buffer.capacity() > kBlockSize) {
        m_buffer.clear();
        m_buffer.shrink_to_fit();
    }
}

void QVHttpFileSession::Engine::CloseFile() {
    m_file.Close();
    CloseUrl();
}

uint32_t QVHttpFileSession::Engine::ClassifyError(uint32_t systemError) {
    switch (systemError) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
        case kOutOfMemoryStorage:
            return kDiskFull;
        case ERROR_SHARING_VIOLATION:
            return kSharingViolation;
        default:
            return kFileError;
    }
}

void QVHttpFileSession::Engine::ReportFailure(uint32_t result, bool opening) {
    HttpFileRequest& request = Request();
    Hook hook = kHookTransferFailed;
    switch (result) {
        case kNameNotResolved:
            if (opening) {
                hook = kHookNameNotResolved;
                ++request.connectionFailures;
            } else {
                ++request.transferFailures;
            }
            break;
        case kDiskFull:
            hook = kHookDiskFull;
            if (opening) ++request.fileFailures;
            break;
        case kSharingViolation:
        case kFileError:
            hook = kHookFileError;
            ++request.fileFailures;
            break;
        case kMismatch:
            hook = kHookMismatch;
            ++request.verificationFailures;
            break;
        default:
            if (opening) {
                hook = kHookConnectFailed;
                ++request.connectionFailures;
            } else {
                ++request.transferFailures;
            }
            break;
    }
    m_request.Reset();
    Session().Report(hook, HttpFileRequest::kFailed, true);
}

int QVHttpFileSession::Engine::Step() {
    switch (m_state) {
        case kCheckingDiskSpace:
            m_freeSpace = FreeSpace();
            if (m_freeSpace > static_cast<uint64_t>(Request().size) + kFreeSpaceMargin) {
                m_state = kOpening;
                return kAgain;
            }
            End();
            m_request.Reset();
            Session().Report(kHookDiskFull, HttpFileRequest::kFailed, true);
            return kFailed;
        case kOpening: {
            Session().Report(kHookOpening, HttpFileRequest::kAccepted, false);
            uint32_t result = 0;
            if (OpenUrl(&result) == 0) {
                Session().Report(kHookOpened, HttpFileRequest::kAccepted, false);
                m_progressClock.Reset();
                m_state = kDownloading;
                return kAgain;
            }
            CloseFile();
            DiscardPartial();
            End();
            ReportFailure(result, true);
            return kFailed;
        }
        case kDownloading: {
            uint32_t result = 0;
            const int step = DownloadFile(&result);
            if (step == kAgain) {
                if (m_progressClock.GetSeconds(/*precise=*/false) > kProgressPeriodSeconds) {
                    Session().Report(kHookProgress, HttpFileRequest::kAccepted, false);
                    m_progressClock.Reset();
                }
                return kAgain;
            }
            if (step == kFinished) {
                End();
                m_request.Reset();
                Session().Report(kHookDownloaded, HttpFileRequest::kDownloaded, true);
                return kFinished;
            }
            CloseFile();
            DiscardPartial();
            End();
            ReportFailure(result, false);
            return kFailed;
        }
        default:
            return kFailed;
    }
}

std::string QVHttpFileSession::Engine::HostAddressText(const std::string& url) {
    std::string host;
    uint16_t port = 0;
    std::string path;
    if (!SplitUrl(url, &host, &port, &path)) return std::string();
    QVInetAddress address;
    char text[64];
    if (address.SetHostPort(host.c_str(), 80) != 0 ||
        address.Format(text, sizeof(text), /*numeric=*/true, /*withPort=*/false) == nullptr) {
        return host;
    }
    return text;
}

bool QVHttpFileSession::Engine::IsHtml(const char* contentType) {
    std::string type = contentType;
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return strcasecmp(type.c_str(), "text/html") == 0;
}

bool QVHttpFileSession::Engine::PrepareWrite(const std::string& path, uint32_t* result, const char* failureFormat) {
    // Below a root the open creates the folders and the file new itself.
    const bool beneath = !Request().root.empty();
    if (!beneath && QV_OS::MakeDirectories(path.c_str(), 1) != 0) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::Engine::PrepareWrite",
               "Error %u while creating directory for '%s'.", error, path.c_str());
        *result = ClassifyError(error);
        return false;
    }
    if (!beneath && QV_OS::Exists(path.c_str())) QV_OS::SetWritable(path.c_str(), 1);
    if (m_file.OpenBeneath(Request().root, path, QV_OS::kFileWrite) != 0) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::Engine::PrepareWrite", failureFormat, error, path.c_str());
        *result = ClassifyError(error);
        return false;
    }
    return true;
}

uint64_t QVHttpFileSession::Engine::UnknownSizeBound(uint32_t limitResult, uint32_t* overResult) {
    const uint64_t limit = Session().GetUnknownSizeLimit();
    const uint64_t room = m_freeSpace > kFreeSpaceMargin ? m_freeSpace - kFreeSpaceMargin : 0;
    *overResult = room < limit ? kDiskFull : limitResult;
    return std::min(room, limit);
}

bool QVHttpFileSession::Engine::IsLink(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_symlink(path, error);
}

uint64_t QVHttpFileSession::Engine::TargetSizeBound(uint32_t limitResult, uint32_t* overResult) {
    const HttpFileRequest& request = Request();
    if (request.size == 0 && request.exactSize == 0) return UnknownSizeBound(limitResult, overResult);
    *overResult = limitResult;
    return request.size;
}

bool QVHttpFileSession::Engine::ReplaceTarget(const std::string& temporary, const std::string& target,
                                              uint32_t* result) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status old = fs::status(target, error);
    if (!error && fs::exists(old)) fs::permissions(temporary, old.permissions(), fs::perm_options::replace, error);
    // One rename: the old target stays whole until the new one has its name.
    if (QV_OS::ReplaceFile(temporary.c_str(), target.c_str()) != 0) {
        const uint32_t code = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::Engine::ReplaceTarget",
               "Error %u; Copying completed file over old file failed (%s)", code, target.c_str());
        *result = ClassifyError(code);
        return false;
    }
    return true;
}

// ---- Whole file ---------------------------------------------------------------

void QVHttpFileSession::DownloadEngine::DiscardPartial() {
    // The old target stays as it was; the half-written copy goes.
    if (!m_temporaryPath.empty()) QV_OS::DeleteFile(m_temporaryPath.c_str());
    m_temporaryPath.clear();
}

bool QVHttpFileSession::DownloadEngine::CheckStatus(uint32_t* result) {
    uint32_t status = 0;
    if (!QueryNumber(m_url, HTTP_QUERY_STATUS_CODE, &status)) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::DownloadEngine::CheckStatus",
               "HTTPQueryInfo GetLastError(): %u", QV_OS::GetLastError());
        *result = kOpenFailed;
        return false;
    }
    if (status == 404) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::DownloadEngine::CheckStatus", "URL not exists: %s",
               Request().sourceUrl.c_str());
        *result = kOpenFailed;
        return false;
    }
    // Only a 200 carries the file: a 204 or 304 has no body, and a redirect
    // that was not followed carries its own page.
    if (status != 200) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::DownloadEngine::CheckStatus", "URL failed with status %u: %s",
               status, Request().sourceUrl.c_str());
        *result = kOpenFailed;
        return false;
    }
    return true;
}

bool QVHttpFileSession::DownloadEngine::OpenChecked(const char* place, const char* name, uint32_t expected,
                                                   bool compressed, uint32_t* length, uint32_t* result) {
    HttpFileRequest& request = Request();
    CloseUrl();
    QV_LOG(LL_Status, kCategory, place, "%s::OpenUrl (%s).", name, request.sourceUrl.c_str());
    m_url = InternetOpenUrlA(Session().GetInternetHandle(), request.sourceUrl.c_str(), nullptr, 0, kOpenUrlFlags, 0);
    if (m_url == nullptr) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, place, "InternetOpenUrl failed (%s). ErrorCode=%u", request.sourceUrl.c_str(),
               error);
        *result = error == ERROR_INTERNET_NAME_NOT_RESOLVED ? kNameNotResolved : kOpenFailed;
        return false;
    }
    // An error status is never taken for the file, whatever its length or type.
    if (!CheckStatus(result)) return false;

    *length = 0;
    std::string lengthText;
    const bool hasLength = QueryText(m_url, HTTP_QUERY_CONTENT_LENGTH, &lengthText);
    if (hasLength && !QueryNumber(m_url, HTTP_QUERY_CONTENT_LENGTH, length)) {
        // A length this client cannot hold is no unknown length.
        QV_LOG(LL_Error, kCategory, place, "Refused Content-Length '%s' of %s", lengthText.c_str(),
               request.sourceUrl.c_str());
        *result = kMismatch;
        return false;
    }
    // An expected size of 0 is known when the request says it is exact (an
    // empty file): only an unknown one is held to the unknown-size bound.
    const bool known = expected != 0 || request.exactSize != 0;
    if (hasLength && !known) {
        uint32_t over = kMismatch;
        if (*length > UnknownSizeBound(kMismatch, &over)) {
            QV_LOG(LL_Error, kCategory, place, "Content-Length %u of %s is past what this download may write",
                   *length, request.sourceUrl.c_str());
            *result = over;
            return false;
        }
    }
    if (hasLength) {
        std::string type;
        if (QueryText(m_url, HTTP_QUERY_CONTENT_TYPE, &type) && !IsHtml(type.c_str())) {
            if (known && expected != *length) {
                QV_LOG(LL_Error, kCategory, place, "FileInfo filesize mismatch with URL filesize");
                QV_LOG(LL_Error, kCategory, place, "URL: %s", request.sourceUrl.c_str());
                if (compressed) {
                    QV_LOG(LL_Error, kCategory, place, "Expected size: %u, reported size: %d", expected,
                           static_cast<int>(*length));
                } else {
                    QV_LOG(LL_Error, kCategory, place, "Expected size: %d, reported size: %d",
                           static_cast<int>(expected), static_cast<int>(*length));
                }
                *result = kMismatch;
                return false;
            }
        } else {
            QV_LOG(LL_Error, kCategory, place, "HttpQueryInfo(HTTP_QUERY_CONTENT_TYPE) failed");
        }
        return true;
    }
    std::string headers;
    QueryText(m_url, HTTP_QUERY_RAW_HEADERS_CRLF, &headers);
    if (compressed) {
        QV_LOG(LL_Error, kCategory, place, "HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH) Content-Length: %dfailed", 0);
        QV_LOG(LL_Status, kCategory, place, "Entire HTTP header:\n%s", headers.c_str());
    } else {
        QV_LOG(LL_Error, kCategory, place, "HttpQueryInfo(HTTP_QUERY_CONTENT_LENGTH) Content-Length: %d failed", 0);
        QV_LOG(LL_Status, kCategory, place, "Entire HTTP header:");
        QV_LOG(LL_Status, kCategory, place, "%s", headers.c_str());
    }
    return true;
}

int QVHttpFileSession::DownloadEngine::CopyBlock(const char* place, const std::string& path, bool compressed,
                                                 uint64_t bound, uint32_t overResult, uint32_t* result) {
    HttpFileRequest& request = Request();
    // One byte past the bound is enough to tell a body that goes on.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, bound - m_written + 1));
    uint32_t got = 0;
    if (!InternetReadFile(m_url, m_buffer.data(), want, &got)) {
        const uint32_t error = QV_OS::GetLastError();
        if (compressed) {
            QV_LOG(LL_Error, kCategory, place, "DownloadComprFile - InternetReadFile failed (%s). ErrorCode=%u",
                   request.sourceUrl.c_str(), error);
        } else {
            QV_LOG(LL_Error, kCategory, place, "DownloadFile - InternetReadFile failed (%s - %s). ErrorCode=%u",
                   HostAddressText(request.sourceUrl).c_str(), request.sourceUrl.c_str(), error);
        }
        CloseFile();
        *result = kTransferFailed;
        return kFailed;
    }
    if (got == 0) {
        // The write time is read on the handle before it closes (the rename
        // keeps it), which spares opening the file again by its name.
        QV_OS::FileTimes times;
        m_closedWriteTime = QV_OS::GetFileTimes(m_file.GetHandle(), &times) == 0 ? times.lastWrite : 0;
        CloseFile();
        return kFinished;
    }
    Session().AddReceived(got);
    request.bytesReceived += got;
    if (m_written + got > bound) {
        QV_LOG(LL_Error, kCategory, place, "The body of %s goes on past %llu bytes", request.sourceUrl.c_str(),
               static_cast<unsigned long long>(bound));
        CloseFile();
        *result = overResult;
        return kFailed;
    }
    const uint32_t written = m_file.Write(m_buffer.data(), got);
    m_written += written;
    request.bytes += written;
    // The file is written from its start in order, so the CRC of the bytes
    // written is the file's: no second pass over it at the end.
    m_writtenCrc = Crc32Update(m_buffer.data(), written, m_writtenCrc);
    if (written != got) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, place,
               compressed ? "Error %u; Writing download into the file (%s)" : "Error %u writing download into the file (%s)",
               error, path.c_str());
        CloseFile();
        *result = ClassifyError(error);
        return kFailed;
    }
    return kAgain;
}

int QVHttpFileSession::DownloadEngine::OpenUrl(uint32_t* result) {
    HttpFileRequest& request = Request();
    m_temporaryPath.clear();
    uint32_t length = 0;
    if (!OpenChecked("QVHttpFileSession::DownloadEngine::OpenUrl", "DownloadEngine", request.size, false, &length,
                     result)) {
        return 1;
    }
    // A length the list gave stays what the end check holds the file to.
    if (request.size == 0 && request.exactSize == 0) request.size = length;
    request.targetPath = ForwardSlashes(request.targetPath);
    m_temporaryPath = request.targetPath + ".tmp";
    m_writtenCrc = 0;
    m_closedWriteTime = 0;
    return PrepareWrite(m_temporaryPath, result, "Error %u while opening file '%s'.") ? 0 : 1;
}

int QVHttpFileSession::DownloadEngine::DownloadFile(uint32_t* result) {
    HttpFileRequest& request = Request();
    uint32_t over = kMismatch;
    const uint64_t bound = TargetSizeBound(kMismatch, &over);
    const int step =
        CopyBlock("QVHttpFileSession::DownloadEngine::DownloadFile", m_temporaryPath, false, bound, over, result);
    if (step != kFinished) return step;

    const uint32_t crc = m_writtenCrc;
    request.computedCrc = crc;
    if ((request.size == request.bytes || (request.size == 0 && request.exactSize == 0)) &&
        (request.crc == 0 || request.crc == crc)) {
        if (!ReplaceTarget(m_temporaryPath, request.targetPath, result)) return kFailed;
        m_temporaryPath.clear();
        request.writeTime = m_closedWriteTime != 0 ? m_closedWriteTime : WriteTimeOf(request.targetPath);
        return kFinished;
    }
    QV_LOG(LL_Error, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile",
           "Downloaded file's length or CRC not matching the original's");
    alignas(INTERNET_PROXY_INFO) char proxy[1024];
    uint32_t proxyLength = sizeof(proxy);
    if (InternetQueryOptionA(Session().GetInternetHandle(), INTERNET_OPTION_PROXY, proxy, &proxyLength)) {
        const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(proxy);
        if (info->dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
            QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile",
                   "***Connected to Proxy***  %s", info->lpszProxy);
        }
    }
    QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile", "URL:        %s",
           request.sourceUrl.c_str());
    QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile", "URL IP:     %s",
           HostAddressText(request.sourceUrl).c_str());
    QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile", "Local File: %s",
           request.targetPath.c_str());
    QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile",
           "Expected Length: %u, Downloaded Length: %u", request.size, request.bytes);
    QV_LOG(LL_Status, kCategory, "QVHttpFileSession::DownloadEngine::DownloadFile",
           "Expected CRC: 0x%08x, Downloaded CRC: 0x%08x", request.crc, crc);
    // The bytes are useless: the whole-file engine never resumes.
    QV_OS::DeleteFile(m_temporaryPath.c_str());
    *result = kMismatch;
    return kFailed;
}

// ---- Gzip file ----------------------------------------------------------------

void QVHttpFileSession::ComprDownloadEngine::DiscardPartial() {
    DownloadEngine::DiscardPartial();
    if (!m_compressedPath.empty()) QV_OS::DeleteFile(m_compressedPath.c_str());
    m_compressedPath.clear();
}

int QVHttpFileSession::ComprDownloadEngine::OpenUrl(uint32_t* result) {
    HttpFileRequest& request = Request();
    m_temporaryPath.clear();
    m_compressedPath.clear();
    if (!OpenChecked("QVHttpFileSession::ComprDownloadEngine::OpenUrl", "ComprDownloadEngine", request.headerSize,
                     true, &m_expectedCompressed, result)) {
        return 1;
    }
    request.targetPath = ForwardSlashes(request.targetPath);
    m_compressedPath = request.targetPath + ".gz";
    m_temporaryPath = request.targetPath + ".tmp";
    return PrepareWrite(m_compressedPath, result, "Error %u preparing %s for download") ? 0 : 1;
}

QVHttpFileSession::ComprDownloadEngine::~ComprDownloadEngine() { CloseFile(); }

void QVHttpFileSession::ComprDownloadEngine::CloseFile() {
    if (m_inflating != nullptr) {
        gzclose(m_inflating);
        m_inflating = nullptr;
    }
    DownloadEngine::CloseFile();
}

int QVHttpFileSession::ComprDownloadEngine::DownloadFile(uint32_t* result) {
    if (m_inflating != nullptr) return InflateBlock(result);
    HttpFileRequest& request = Request();
    const int step = CopyBlock("QVHttpFileSession::ComprDownloadEngine::DownloadFile", m_compressedPath, true,
                               request.headerSize, kMismatch, result);
    if (step != kFinished) return step;
    if (m_expectedCompressed != 0 && m_expectedCompressed != m_written) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "Decompressed file's CRC not matching the original's");
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "File: %s, Expected CRC: 0x%08x, Actual CRC: 0x%08x", request.targetPath.c_str(), request.crc, 0u);
        *result = kMismatch;
        return kFailed;
    }
    return BeginInflate(result);
}

int QVHttpFileSession::ComprDownloadEngine::BeginInflate(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::ComprDownloadEngine::DecompressFile";
    OSFile compressed;
    if (m_file.OpenBeneath(Request().root, m_temporaryPath, QV_OS::kFileWrite) != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s Unable to open target file", kPlace);
    } else if (compressed.OpenBeneath(Request().root, m_compressedPath, QV_OS::kFileRead) != 0 ||
               (m_inflating = gzdopen(fcntl(compressed.GetHandle(), F_DUPFD_CLOEXEC, 0), "rb")) == nullptr) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s Unable to open source file", kPlace);
    } else {
        m_written = 0;
        m_writtenCrc = 0;
        return kAgain;
    }
    QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile", "Unable to decompress file %s",
           m_compressedPath.c_str());
    *result = kFileError;
    return kFailed;
}

int QVHttpFileSession::ComprDownloadEngine::InflateBlock(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::ComprDownloadEngine::DecompressFile";
    // Never inflate past the size the list gave, or past the unknown-size
    // bound: a small download must not fill the disk.
    uint32_t over = kFileError;
    const uint64_t bound = TargetSizeBound(kFileError, &over);
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, bound - m_written + 1));
    const int got = gzread(m_inflating, m_buffer.data(), want);
    const char* failure = nullptr;
    if (got < 0) {
        failure = "Unable to read source file";
        over = kFileError;
    } else if (got == 0) {
        return FinishInflate(result);
    } else if (m_written + static_cast<uint64_t>(got) > bound) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s Decompressed data exceed %llu bytes", kPlace,
               static_cast<unsigned long long>(bound));
    } else if (m_file.Write(m_buffer.data(), static_cast<uint32_t>(got)) != static_cast<uint32_t>(got)) {
        failure = "Unable to write target file";
        over = ClassifyError(QV_OS::GetLastError());
    } else {
        m_written += static_cast<uint64_t>(got);
        m_writtenCrc = Crc32Update(m_buffer.data(), static_cast<size_t>(got), m_writtenCrc);
        return kAgain;
    }
    if (failure != nullptr) QV_LOG(LL_Error, kCategory, kPlace, "%s %s", kPlace, failure);
    QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile", "Unable to decompress file %s",
           m_compressedPath.c_str());
    *result = over;
    return kFailed;
}

int QVHttpFileSession::ComprDownloadEngine::FinishInflate(uint32_t* result) {
    HttpFileRequest& request = Request();
    CloseFile();
    const uint64_t length = m_written;
    const uint32_t crc = m_writtenCrc;
    if ((request.size != 0 || request.exactSize != 0) && length != request.size) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "Decompressed file's length not matching the original's");
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "File: %s, Expected Len: %u, Actual Len: %llu", request.targetPath.c_str(), request.size,
               static_cast<unsigned long long>(length));
        *result = kFileError;
        return kFailed;
    }
    request.computedCrc = crc;
    if (request.crc != 0 && request.crc != crc) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "Decompressed file's CRC not matching the original's");
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::ComprDownloadEngine::DownloadFile",
               "File: %s, Expected CRC: 0x%08x, Actual CRC: 0x%08x", request.targetPath.c_str(), request.crc, crc);
        *result = kMismatch;
        return kFailed;
    }
    if (!ReplaceTarget(m_temporaryPath, request.targetPath, result)) return kFailed;
    m_temporaryPath.clear();
    request.writeTime = WriteTimeOf(request.targetPath);
    request.bytes = static_cast<uint32_t>(length);
    QV_OS::DeleteFile(m_compressedPath.c_str());
    m_compressedPath.clear();
    return kFinished;
}

// ---- Byte range ---------------------------------------------------------------

int QVHttpFileSession::SegDownloadEngine::Begin(HttpFileRequest* request) {
    const int taken = Engine::Begin(request);
    // Ranges go into a file that is already there: no space check.
    if (taken == 0) m_state = kOpening;
    m_segmentRequested = false;
    return taken;
}

void QVHttpFileSession::SegDownloadEngine::CloseConnection() {
    if (m_hHTTPFile != nullptr) {
        InternetCloseHandle(m_hHTTPFile);
        m_hHTTPFile = nullptr;
    }
    if (m_hConnect != nullptr) {
        InternetCloseHandle(m_hConnect);
        m_hConnect = nullptr;
    }
}

void QVHttpFileSession::SegDownloadEngine::CloseFile() {
    Engine::CloseFile();
    CloseConnection();
    m_segment.clear();
    m_segment.shrink_to_fit();
}

bool QVHttpFileSession::SegDownloadEngine::OpenConnection(const char* place, const char* name, uint32_t* result) {
    HttpFileRequest& request = Request();
    CloseConnection();
    std::string host;
    std::string path;
    uint16_t port = 0;
    if (!SplitUrl(request.sourceUrl, &host, &port, &path)) {
        QV_LOG(LL_Error, kCategory, place, "%s: Failed to parse URL %s", name, request.sourceUrl.c_str());
        *result = kOpenFailed;
        return false;
    }
    m_hConnect = InternetConnectA(Session().GetInternetHandle(), host.c_str(), port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    if (m_hConnect == nullptr) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, place, "InternetConnect (%s:%u) failed. ErrorCode=%u", host.c_str(),
               static_cast<unsigned>(port), error);
        *result = error == ERROR_INTERNET_NAME_NOT_RESOLVED ? kNameNotResolved : kOpenFailed;
        return false;
    }
    m_hHTTPFile = HttpOpenRequestA(m_hConnect, "GET", path.c_str(), nullptr, nullptr, nullptr, kOpenRequestFlags, 0);
    if (m_hHTTPFile == nullptr) {
        QV_LOG(LL_Error, kCategory, place, "%s: HTTP GET failed (%s)", name, request.sourceUrl.c_str());
        CloseConnection();
        *result = kOpenFailed;
        return false;
    }
    return true;
}

int QVHttpFileSession::SegDownloadEngine::OpenUrl(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::SegDownloadEngine::OpenUrl";
    HttpFileRequest& request = Request();
    CloseFile();
    m_segmentRequested = false;
    QV_LOG(LL_Status, kCategory, kPlace, "SegDownloadEngine::OpenUrl (%s).", request.sourceUrl.c_str());
    if (!OpenConnection(kPlace, "SegDownloadEngine", result)) return 1;
    const std::string target = ForwardSlashes(request.targetPath);
    if (!QV_OS::Exists(target.c_str())) {
        QV_OS::SetLastError(ERROR_FILE_NOT_FOUND);
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; File not found (%s)", ERROR_FILE_NOT_FOUND, target.c_str());
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to prepare file for download");
        CloseFile();
        *result = ClassifyError(ERROR_FILE_NOT_FOUND);
        return 1;
    }
    if (!IsLink(target)) QV_OS::SetWritable(target.c_str(), 1);
    if (m_file.OpenBeneath(request.root, target, QV_OS::kFileReadWrite) != 0) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; File cannot be opened with RW (%s)", error, target.c_str());
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to prepare file for download");
        CloseFile();
        *result = ClassifyError(error);
        return 1;
    }
    return 0;
}

int QVHttpFileSession::SegDownloadEngine::SendHttpGetRange(uint32_t first, uint32_t last) {
    constexpr const char* kPlace = "QVHttpFileSession::SegDownloadEngine::SendHttpGetRange";
    if (last < first) return 1;
    if (m_hHTTPFile == nullptr) {
        QV_LOG(LL_Trace, kCategory, kPlace, "SendHttpGetRange: Undefined m_hHTTPFile");
        return 1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        char header[100];
        std::snprintf(header, sizeof(header), "Range: bytes=%u-%u\r\n", first, last);
        if (!HttpAddRequestHeadersA(m_hHTTPFile, header, -1, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE)) {
            QV_LOG(LL_Error, kCategory, kPlace, "Failed to Add Request Headers (%s)", Request().sourceUrl.c_str());
        } else if (!HttpSendRequestA(m_hHTTPFile, nullptr, 0, nullptr, 0)) {
            QV_LOG(LL_Error, kCategory, kPlace,
                   "Failed to Send HTTP Request (%s) Retrying by reopening the connection. ErrorCode=%u",
                   Request().sourceUrl.c_str(), QV_OS::GetLastError());
        } else {
            return 0;
        }
        if (attempt == 1) break;
        uint32_t result = 0;
        if (!OpenConnection(kPlace, "SendHttpGetRange", &result)) break;
    }
    return 1;
}

bool QVHttpFileSession::SegDownloadEngine::CheckRangeAnswer(uint32_t first, uint32_t last) {
    constexpr const char* kPlace = "QVHttpFileSession::SegDownloadEngine::CheckRangeAnswer";
    uint32_t status = 0;
    std::string range;
    QueryNumber(m_hHTTPFile, HTTP_QUERY_STATUS_CODE, &status);
    QueryText(m_hHTTPFile, HTTP_QUERY_CONTENT_RANGE, &range);
    // Only the asked range may go into the package: a server that answers
    // with anything else would put other bytes at this offset.
    const std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
    if (status != 206 || range.compare(0, expected.size(), expected) != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "Range %u-%u of %s answered with status %u and range '%s'", first, last,
               Request().sourceUrl.c_str(), status, range.c_str());
        return false;
    }
    uint32_t length = 0;
    if (QueryNumber(m_hHTTPFile, HTTP_QUERY_CONTENT_LENGTH, &length) && length != last - first + 1) {
        QV_LOG(LL_Error, kCategory, kPlace, "Range %u-%u of %s answered with %u bytes", first, last,
               Request().sourceUrl.c_str(), length);
        return false;
    }
    return true;
}

bool QVHttpFileSession::SegDownloadEngine::RangeBodyEnds(const char* place) {
    uint8_t extra = 0;
    uint32_t got = 0;
    if (!InternetReadFile(m_hHTTPFile, &extra, 1, &got)) return false;
    if (got == 0) return true;
    QV_LOG(LL_Error, kCategory, place, "The range answer of %s goes on past the asked range",
           Request().sourceUrl.c_str());
    return false;
}

int QVHttpFileSession::SegDownloadEngine::RequestSegment(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::SegDownloadEngine::RequestSegment";
    HttpFileRequest& request = Request();
    m_offset = request.nameHash;
    m_size = request.headerSize;
    m_crc = 0;
    m_received = 0;
    QV_LOG(LL_DebugMed, kCategory, kPlace, "Getting Wad seg: Offset=%u, Size=%u", m_offset, m_size);
    const uint64_t last = static_cast<uint64_t>(m_offset) + m_size - 1;
    if (m_size == 0 || m_size > kMaxRangeSize || last > 0xFFFFFFFFull) {
        QV_LOG(LL_Error, kCategory, kPlace, "SendHttpGetRange failed (%s): Offset=%u Size=%u",
               request.sourceUrl.c_str(), m_offset, m_size);
        *result = kTransferFailed;
        return kFailed;
    }
    if (SendHttpGetRange(m_offset, static_cast<uint32_t>(last)) != 0 ||
        !CheckRangeAnswer(m_offset, static_cast<uint32_t>(last))) {
        QV_LOG(LL_Error, kCategory, kPlace, "SendHttpGetRange failed (%s): Offset=%u Size=%u",
               request.sourceUrl.c_str(), m_offset, m_size);
        *result = kTransferFailed;
        return kFailed;
    }
    m_segment.assign(m_size, 0);
    m_segmentRequested = true;
    QV_LOG(LL_DebugMed, kCategory, kPlace, "Prepare to download %u bytes", m_size);
    return kAgain;
}

int QVHttpFileSession::SegDownloadEngine::DownloadFile(uint32_t* result) {
    if (!m_segmentRequested) return RequestSegment(result);
    return DownloadSegment(result);
}

int QVHttpFileSession::SegDownloadEngine::DownloadSegment(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::SegDownloadEngine::DownloadSegment";
    HttpFileRequest& request = Request();
    if (m_received < m_size) {
        uint32_t got = 0;
        const uint32_t want = std::min(m_size - m_received, kBlockSize);
        if (!InternetReadFile(m_hHTTPFile, m_segment.data() + m_received, want, &got)) {
            QV_LOG(LL_Error, kCategory, kPlace, "InternetReadFile failed (%s). ErrorCode=%u Offset=%u Size=%u",
                   request.sourceUrl.c_str(), QV_OS::GetLastError(), m_offset, m_size);
            *result = kTransferFailed;
            return kFailed;
        }
        if (got > 0) {
            m_crc = Crc32Update(m_segment.data() + m_received, got, m_crc);
            m_received += got;
            Session().AddReceived(got);
            request.bytesReceived += got;
            request.bytes += got;
            return kAgain;
        }
    }
    if (m_received != m_size || (request.headerCrc != 0 && m_crc != request.headerCrc) || !RangeBodyEnds(kPlace)) {
        QV_LOG(LL_Error, kCategory, kPlace, "DownloadSegment Error - Length or CRC mismatch (%s). Offset=%u, Size=%u",
               request.sourceUrl.c_str(), m_offset, m_size);
        *result = kTransferFailed;
        return kFailed;
    }
    bool clamped = false;
    uint32_t written = 0;
    if (m_file.Seek(m_offset, &clamped) == static_cast<int64_t>(m_offset)) {
        written = m_file.Write(m_segment.data(), m_size);
    }
    if (written != m_size) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "DownloadSegment Error %u; Unable to write file (%s). Size=%u Wrote=%u",
               error, request.targetPath.c_str(), m_size, written);
        *result = ClassifyError(error);
        return kFailed;
    }
    m_file.Close();

    const std::string utdPath = ForwardSlashes(request.targetPath) + ".utd";
    OSFile utd;
    if (utd.OpenBeneath(request.root, utdPath, QV_OS::kFileReadWrite) != 0) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Unable to open (%s).", error, utdPath.c_str());
        *result = ClassifyError(error);
        return kFailed;
    }
    uint8_t record[16];
    const uint32_t fields[4] = {0, m_offset, m_size, request.headerCrc};
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) record[i * 4 + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
    }
    utd.Seek(static_cast<int64_t>(utd.GetSize()), &clamped);
    if (utd.Write(record, sizeof(record)) != sizeof(record)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Unable to write to (%s).", utdPath.c_str());
    }
    CloseFile();
    return kFinished;
}
