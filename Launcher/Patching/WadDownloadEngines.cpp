// The package engines of a download session: packages rebuilt element by
// element (kind 3), dynamic packages (kind 4) and their element check.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/DownloadEngines.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_HTTP_FILE";
constexpr uint32_t kOpenRequestFlags = 0x84440300;
constexpr uint32_t kInflateBlock = 8192;
constexpr uint32_t kEntryMinimum = 22;  // 21 fixed bytes and one name byte
constexpr uint64_t kDeflateMostRatio = 1032;

// Used on the target path before names such as ".tmp" or ".utd" are appended, so the names derived
// from it have the same separators.
std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

uint64_t WriteTimeOf(const std::string& path) {
    QV_OS::FileTimes times;
    return QV_OS::GetFileTimesByPath(path.c_str(), &times) == 0 ? times.lastWrite : 0;
}

// Reads exactly `length` bytes at `offset`; false on a short read.
bool ReadAt(int handle, uint64_t offset, uint8_t* bytes, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the handle's position alone. It may return less
        // than asked, so the loop goes on from where it stopped; end of file and an error both end
        // it with false.
        const ssize_t got = pread(handle, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got <= 0) return false;
        done += static_cast<uint32_t>(got);
    }
    return true;
}

// Both values are narrowed to 32 bits. For a package being rebuilt nothing is lost, since
// CheckHeader has placed every element inside the 32-bit package size.
uint32_t StoredSize(const WadElement& element) { return static_cast<uint32_t>(element.GetStoredSize()); }
uint32_t DataOffset(const WadElement& element) { return static_cast<uint32_t>(element.GetDataOffset()); }

// One ".utd" record per element: 0, data offset, stored size, CRC.
std::vector<uint8_t> SideFileRecords(const std::vector<SharedPointer<WadElement>>& elements) {
    // The vector starts zeroed, so the first word of each record needs no write. Record 2 covers
    // bytes 32 to 47, with its offset at 36, its stored size at 40 and its CRC at 44. No elements
    // give no bytes, hence an empty side file.
    std::vector<uint8_t> bytes(elements.size() * 16, 0);
    for (size_t i = 0; i < elements.size(); ++i) {
        PutLE32(bytes.data() + i * 16 + 4, DataOffset(*elements[i]));
        PutLE32(bytes.data() + i * 16 + 8, StoredSize(*elements[i]));
        PutLE32(bytes.data() + i * 16 + 12, elements[i]->GetCrc());
    }
    return bytes;
}

// Writes a whole new file; false after logging with the formats given.
bool WriteNewFile(const std::string& root, const std::string& path, const std::vector<uint8_t>& bytes,
                  const char* place, uint32_t* error) {
    OSFile file;
    if (file.OpenBeneath(root, path, QV_OS::kFileWrite) != 0) {
        *error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, place, "Error %u; Unable to open (%s).", *error, path.c_str());
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    // An empty vector skips the write, and the opened file alone is the result;
    // FinishDynamicPackage uses that for its empty side file. On failure the error is saved before
    // the close and the delete, which could change the last error.
    if (length != 0 && (file.Write(bytes.data(), length) != length || !file.Flush())) {
        *error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, place, "Error %u; Unable to write to (%s).", *error, path.c_str());
        file.Close();
        QV_OS::DeleteFile(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// ---- The header check -------------------------------------------------------

bool QVHttpFileSession::WadDownloadEngine::HeaderSizeIsPlausible(uint32_t headerSize, uint32_t compressed,
                                                                 uint32_t size, std::string* problem) {
    // Deflate makes at most 1032 bytes of one; a gzip file adds its own
    // header and trailer, so this holds for every stream.
    const uint64_t inflatable = static_cast<uint64_t>(compressed) * kDeflateMostRatio;
    const char* why = nullptr;
    // The first limit that is broken gives the reason. With 100 compressed bytes at most 103200
    // can come out, so a header size of 200000 is refused even when the package itself is larger.
    if (headerSize < WadFile::kFixedHeaderSize) {
        why = "below the fixed header";
    } else if (headerSize > size) {
        why = "past the package's size";
    } else if (headerSize > inflatable) {
        why = "more than its compressed size can inflate to";
    } else if (headerSize > kMaxHeaderSize) {
        why = "past the largest header taken";
    }
    if (why != nullptr && problem != nullptr) {
        *problem = "header size " + std::to_string(headerSize) + " is " + why;
    }
    return why == nullptr;
}

// Checks the table in two passes. The first walks the entries in table order and collects name,
// offset and stored size; the second sorts them by name and demands that their data lie back to
// back from the header's end to the package's end. ElementStep relies on this: it visits elements
// in name order and joins neighbours into one range by adding lengths.
bool QVHttpFileSession::WadDownloadEngine::CheckHeader(const uint8_t* header, uint32_t headerSize,
                                                       uint32_t requestSize, std::string* problem) {
    auto fail = [&](const std::string& text) {
        if (problem != nullptr) *problem = text;
        return false;
    };
    // The size is tested first, so the compare and the fixed fields read below stay inside the
    // buffer.
    if (headerSize < WadFile::kFixedHeaderSize || std::memcmp(header, "QVWAD", 5) != 0) {
        return fail("no package header");
    }
    const uint32_t version = GetLE32(header + 5);
    const uint32_t count = GetLE32(header + 9);
    if (version < 1) return fail("version " + std::to_string(version));
    // The count is held to what the table has room for before it sizes the reserve below. With 220
    // bytes after the fixed header 10 entries fit, so a count of 11 is refused.
    if (count > (headerSize - WadFile::kFixedHeaderSize) / kEntryMinimum) {
        return fail(std::to_string(count) + " entries in a header of " + std::to_string(headerSize) + " bytes");
    }
    struct Entry {
        std::string name;
        uint32_t offset;
        uint32_t stored;
    };
    std::vector<Entry> entries;
    entries.reserve(count);
    // A version 2 table starts one byte later. The position has 64 bits so that adding a name
    // length to it cannot wrap before it is compared with the header size.
    uint64_t position = version == 2 ? WadFile::kFixedHeaderSize + 1 : WadFile::kFixedHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string which = "entry " + std::to_string(i);
        if (position + WadElement::kEntryFixedSize > headerSize) return fail(which + " runs past the header");
        const uint8_t* at = header + position;
        // Read as the package reader reads an entry: the stored size only
        // for a compressed element, the name up to its first 0.
        const uint32_t size = GetLE32(at + 4);
        // Byte 12 tells whether the element is compressed. When it is 0, the stored size field is
        // ignored: size 500 with a stored field of 300 counts as 500 bytes in the package.
        const uint32_t stored = at[12] != 0 ? GetLE32(at + 8) : size;
        const uint32_t nameLength = GetLE32(at + 17);
        if (nameLength < 1 || nameLength > WadElement::kMaxNameLength) {
            return fail(which + ": name length " + std::to_string(nameLength));
        }
        position += WadElement::kEntryFixedSize;
        if (position + nameLength > headerSize) return fail(which + ": name runs past the header");
        const char* name = reinterpret_cast<const char*>(header + position);
        // The final 0 keeps the string built below inside the header. A 0 earlier in the name ends
        // it sooner, but the position still moves by the full name length, as the next entry
        // starts there.
        if (name[nameLength - 1] != '\0') return fail(which + ": name without its 0");
        entries.push_back({std::string(name), GetLE32(at), stored});
        position += nameLength;
        if (stored > requestSize) return fail(which + " (" + entries.back().name + "): stored size " + std::to_string(stored));
    }
    if (position != headerSize) return fail("the table ends at " + std::to_string(position));
    // The std::map in AfterHeader hands out the elements in this same name order, so offsets that
    // rise here also rise there. Sorting also puts equal names next to each other, where one
    // comparison with the neighbour finds them.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    uint64_t expected = headerSize;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (i > 0 && entries[i - 1].name == entry.name) return fail("element " + entry.name + " appears twice");
        // With a header of 100 bytes, element "a" of 50 and element "b" of 30, "a" must be at 100
        // and "b" at 150, and the package must end at 180. A gap or an overlap shows up as a wrong
        // offset. The sum has 64 bits, so it does not wrap.
        if (entry.offset != expected) {
            return fail("element " + entry.name + " at offset " + std::to_string(entry.offset) + ", expected " +
                        std::to_string(expected));
        }
        expected += entry.stored;
    }
    if (expected != requestSize) {
        return fail("the elements end at " + std::to_string(expected) + ", not at " + std::to_string(requestSize));
    }
    return true;
}

// ---- Package by elements -----------------------------------------------------

QVHttpFileSession::WadDownloadEngine::WadDownloadEngine(QVHttpFileSession* session) : SegDownloadEngine(session) {}

QVHttpFileSession::WadDownloadEngine::~WadDownloadEngine() { CloseFile(); }

// The engine owns the local package from here on. CloseFile and Begin leave it alone, so it can be
// set before the request starts; FinishPackage and DiscardPartial release it. Without one, no
// element can be reused.
void QVHttpFileSession::WadDownloadEngine::SetLocalPackage(std::unique_ptr<WadFile> package) {
    m_localPackage = std::move(package);
}

int QVHttpFileSession::WadDownloadEngine::Begin(HttpFileRequest* request) {
    // The common begin: the disk-space check runs first.
    const int taken = Engine::Begin(request);
    // When the common begin does not take the request, the state of this engine is left as it was.
    if (taken != 0) return taken;
    m_subStep = kRequestHeader;
    m_rangeStart = m_rangeLength = m_rangeRemaining = m_rangeWritten = 0;
    m_elements.clear();
    m_next = 0;
    // SIZE_MAX stands for no element, so ElementStep cannot take bytes left in m_reused by an
    // earlier request for those of a current element.
    m_reusedIndex = SIZE_MAX;
    m_workPackage.reset();
    return 0;
}

// May run at any point and more than once: OpenUrl calls it before opening anything and again on
// failure, FinishPackage before the rename. The header handle is therefore set to null after
// closing. Only the open local file goes here; m_localPackage stays, so OpenUrl can open the file
// from it again.
void QVHttpFileSession::WadDownloadEngine::CloseFile() {
    if (m_hHeader != nullptr) {
        InternetCloseHandle(m_hHeader);
        m_hHeader = nullptr;
    }
    m_headerFile.Close();
    m_workPackage.reset();
    m_elements.clear();
    m_localFile.reset();
    SegDownloadEngine::CloseFile();
}

void QVHttpFileSession::WadDownloadEngine::DiscardPartial() {
    // The ".tmp" stays for the next attempt; only the compressed header goes.
    if (!m_headerPath.empty()) QV_OS::DeleteFile(m_headerPath.c_str());
    m_localPackage.reset();
}

int QVHttpFileSession::WadDownloadEngine::OpenUrl(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::OpenUrl";
    HttpFileRequest& request = Request();
    CloseFile();
    QV_LOG(LL_Status, kCategory, kPlace, "WadDownloadEngine::OpenUrl (%s).", request.sourceUrl.c_str());
    if (!OpenConnection(kPlace, "WadDownloadEngine", result)) return 1;
    request.targetPath = ForwardSlashes(request.targetPath);
    m_workPath = request.targetPath + ".tmp";
    m_headerPath = request.targetPath + ".hdr.gz";
    const bool beneath = !request.root.empty();
    // Each operand is one way to fail, tried in order. Folders are made here only when the request
    // has no root and the work file is missing; an existing work file is made writable first
    // unless it is a link; then it is opened for reading and writing, keeping what an earlier
    // attempt left.
    if ((!beneath && !QV_OS::Exists(m_workPath.c_str()) && QV_OS::MakeDirectories(m_workPath.c_str(), 1) != 0) ||
        (QV_OS::Exists(m_workPath.c_str()) && !IsLink(m_workPath) && QV_OS::SetWritable(m_workPath.c_str(), 1) != 0) ||
        m_file.OpenBeneath(request.root, m_workPath, QV_OS::kFileReadWrite) != 0) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Failed to prepare Wad for download (%s)", error,
               m_workPath.c_str());
        CloseFile();
        *result = ClassifyError(error);
        return 1;
    }
    // Whatever the work file already holds is a candidate for resuming. The size alone vouches for
    // nothing: ResumedElementIsGood checks each element below it by CRC. A new file gives 0, which
    // turns resuming off.
    m_resumeSize = m_file.GetSize();
    request.bytes = 0;
    if (m_localPackage) {
        // The elements' bytes are read through a file of this engine's own. If it can't be opened,
        // the reset makes ReusableBytes answer false, and the package is built without local
        // bytes.
        m_localFile = std::make_unique<FileDisk>(m_localPackage->GetPath(), FileDisk::kRead);
        if (!m_localFile->IsOpen()) m_localFile.reset();
    }
    return 0;
}

// Runs one step per call, chosen by the sub-step. Once the header is in, an open range takes
// precedence: its blocks are read until m_rangeRemaining is 0, and only then does ElementStep look
// at the next element.
int QVHttpFileSession::WadDownloadEngine::DownloadFile(uint32_t* result) {
    switch (m_subStep) {
        case kRequestHeader:
            return RequestWadHeader(result);
        case kDownloadHeader:
            return DownloadWadHeader(result);
        default:
            if (m_rangeRemaining != 0) return DownloadWadBlock(result);
            return ElementStep(result);
    }
}

int QVHttpFileSession::WadDownloadEngine::RequestWadHeader(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::RequestWadHeader";
    HttpFileRequest& request = Request();
    if (request.compressedHeaderSize == 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "RequestWadHeader failed - 0 header size (%s)", request.sourceUrl.c_str());
        *result = kTransferFailed;
        return kFailed;
    }
    // The header is inflated in memory: a size the package cannot need is
    // refused before a byte of it is fetched.
    std::string problem;
    if (!HeaderSizeIsPlausible(request.headerSize, request.compressedHeaderSize, request.size, &problem)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Wad Header of %s refused: %s", request.sourceUrl.c_str(),
               problem.c_str());
        *result = kMismatch;
        return kFailed;
    }
    const std::string url = PackageHeaderUrl(request.sourceUrl);
    QV_LOG(LL_Status, kCategory, kPlace, "Requesting Wad Header URL: %s, %10u bytes", url.c_str(),
           request.compressedHeaderSize);
    std::string host;
    std::string path;
    uint16_t port = 0;
    // Only the path is used further. The request goes through m_hConnect, the connection made in
    // OpenUrl, so host and port merely have to parse.
    if (!SplitUrl(url, &host, &port, &path)) {
        QV_LOG(LL_Error, kCategory, kPlace, "WadDownloadEngine: Failed to parse URL %s", url.c_str());
        *result = kOpenFailed;
        return kFailed;
    }
    if (m_hHeader != nullptr) InternetCloseHandle(m_hHeader);
    m_hHeader = HttpOpenRequestA(m_hConnect, "GET", path.c_str(), nullptr, nullptr, nullptr, kOpenRequestFlags, 0);
    if (m_hHeader == nullptr) {
        QV_LOG(LL_Error, kCategory, kPlace, "WadDownloadEngine: HTTP GET failed (%s)", url.c_str());
        *result = kOpenFailed;
        return kFailed;
    }
    if (!HttpSendRequestA(m_hHeader, nullptr, 0, nullptr, 0)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to Send HTTP Request (%s). ErrorCode=%u", url.c_str(),
               QV_OS::GetLastError());
        *result = kTransferFailed;
        return kFailed;
    }
    uint32_t status = 0;
    uint32_t length = sizeof(status);
    // The status starts at 0, so a query that gives no status is refused below like an answer
    // other than 200.
    HttpQueryInfoA(m_hHeader, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
    if (status != 200) {
        QV_LOG(LL_Error, kCategory, kPlace, "Wad Header %s answered with status %u", url.c_str(), status);
        *result = kTransferFailed;
        return kFailed;
    }
    if (m_headerFile.OpenBeneath(request.root, m_headerPath, QV_OS::kFileWrite) != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Unable to open (%s).", QV_OS::GetLastError(),
               m_headerPath.c_str());
        *result = kFileError;
        return kFailed;
    }
    m_headerRemaining = request.compressedHeaderSize;
    m_headerReceived = 0;
    m_subStep = kDownloadHeader;
    return kAgain;
}

int QVHttpFileSession::WadDownloadEngine::DownloadWadHeader(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::DownloadWadHeader";
    HttpFileRequest& request = Request();
    QV_LOG(LL_DebugMed, kCategory, kPlace, "Downloading %10u bytes for Wad Header ", m_headerRemaining);
    uint32_t got = 0;
    // One read per step. A successful read of 0 bytes is the end of the body, and only then is the
    // header inflated; every other successful read leads back here through kAgain.
    if (!InternetReadFile(m_hHeader, m_buffer.data(), kBlockSize, &got)) {
        QV_LOG(LL_Error, kCategory, kPlace, "InternetReadFile failed (%s). ErrorCode=%u", request.sourceUrl.c_str(),
               QV_OS::GetLastError());
        *result = kTransferFailed;
        return kFailed;
    }
    if (got != 0) {
        Session().AddReceived(got);
        request.bytesReceived += got;
        // A header longer than announced is not read on.
        if (got > m_headerRemaining) {
            QV_LOG(LL_Error, kCategory, kPlace, "Wad Header of %s is longer than %u bytes", request.sourceUrl.c_str(),
                   request.compressedHeaderSize);
            *result = kTransferFailed;
            return kFailed;
        }
        // The length was compared with m_headerRemaining above, so the file stays within the
        // announced size and the subtraction below cannot wrap.
        if (m_headerFile.Write(m_buffer.data(), got) != got) {
            const uint32_t error = QV_OS::GetLastError();
            QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Writing download into the file (%s)", error,
                   m_headerPath.c_str());
            *result = ClassifyError(error);
            return kFailed;
        }
        m_headerRemaining -= got;
        m_headerReceived += got;
        return kAgain;
    }
    m_headerFile.Close();
    InternetCloseHandle(m_hHeader);
    m_hHeader = nullptr;
    // The body ended early. The file is closed by now, so the incomplete header can be deleted at
    // once and no inflating is tried.
    if (m_headerRemaining != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "Wad Header of %s ended after %u of %u bytes", request.sourceUrl.c_str(),
               m_headerReceived, request.compressedHeaderSize);
        QV_OS::DeleteFile(m_headerPath.c_str());
        *result = kTransferFailed;
        return kFailed;
    }

    // Inflated into memory, never past HeaderSize, and written only once its
    // table has the layout every later range and write relies on.
    std::vector<uint8_t> header;
    // InflateHeader also runs CheckHeader, so a table with a wrong layout does not reach the work
    // file. The write has to come before AfterHeader, which reads the element list back from that
    // file.
    if (!InflateHeader(&header, result)) return kFailed;
    if (!WriteAt(0, header.data(), request.headerSize, "Error %u; Writing download into the file (%s)", result)) {
        return kFailed;
    }
    return AfterHeader(result);
}

// Turns the downloaded ".hdr.gz" into the header in memory and returns true only when it has
// exactly headerSize bytes, the right CRC and a valid table. The compressed file is deleted once
// it has been read, whatever the outcome.
bool QVHttpFileSession::WadDownloadEngine::InflateHeader(std::vector<uint8_t>* header, uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::DownloadWadHeader";
    const HttpFileRequest& request = Request();
    // gzclose closes the descriptor it was given, and this object closes its own, so zlib gets a
    // duplicate; sharing one descriptor would close it twice.
    OSFile compressed;
    gzFile in = compressed.OpenBeneath(request.root, m_headerPath, QV_OS::kFileRead) == 0
                    ? gzdopen(fcntl(compressed.GetHandle(), F_DUPFD_CLOEXEC, 0), "rb")
                    : nullptr;
    if (in == nullptr) {
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to open compressed WAD header.");
        *result = kFileError;
        return false;
    }
    bool tooLong = false;
    bool readError = false;
    uint8_t block[kInflateBlock];
    try {
        header->reserve(request.headerSize);
        for (;;) {
            const int read = gzread(in, block, kInflateBlock);
            if (read < 0) {
                readError = true;
                break;
            }
            if (read == 0) break;
            // Tested before the insert, so the vector does not pass headerSize even if the stream
            // would inflate to far more; at most one block of 8192 bytes is produced beyond it.
            if (header->size() + static_cast<uint32_t>(read) > request.headerSize) {
                tooLong = true;
                break;
            }
            header->insert(header->end(), block, block + read);
        }
    } catch (const std::bad_alloc&) {
        // Memory that is not there fails this package, not the process.
        readError = true;
    }
    gzclose(in);
    QV_OS::DeleteFile(m_headerPath.c_str());
    // Computed for a failed read as well, since the log line below reports the size and CRC of
    // whatever was inflated. In the test, a headerCrc of 0 turns the CRC comparison off, while the
    // size must still match exactly.
    const uint32_t crc = Crc32Update(header->data(), header->size(), 0);
    if (readError || tooLong || header->size() != request.headerSize ||
        (request.headerCrc != 0 && crc != request.headerCrc)) {
        QV_LOG(LL_Error, kCategory, kPlace,
               "Wad Header of %s does not inflate to %u bytes with CRC 0x%08x (%s, %zu bytes, CRC 0x%08x)",
               request.sourceUrl.c_str(), request.headerSize, request.headerCrc,
               readError ? "unreadable" : tooLong ? "too long" : "read", header->size(), crc);
        *result = kTransferFailed;
        return false;
    }
    std::string problem;
    if (!CheckHeader(header->data(), request.headerSize, request.size, &problem)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Wad Header of %s refused: %s", request.sourceUrl.c_str(), problem.c_str());
        *result = kMismatch;
        return false;
    }
    return true;
}

// Opens the work file, which now starts with the checked header, as a package and takes its
// elements from there. The map orders them by name, and CheckHeader has made that the order of
// their offsets, so m_elements runs from the front of the file to its end. A package with no
// elements is an error.
int QVHttpFileSession::WadDownloadEngine::AfterHeader(uint32_t* result) {
    m_workPackage = std::make_unique<WadFile>(m_workPath, "./", /*locking=*/false);
    if (!m_workPackage->Open(WadFile::kLoadAlways) || m_workPackage->GetElementCount() == 0) {
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::WadDownloadEngine::AfterHeader",
               "Wad Header of %s gives no elements", Request().sourceUrl.c_str());
        *result = kFileError;
        return kFailed;
    }
    std::map<std::string, SharedPointer<WadElement>> elements;
    m_workPackage->GetElements(elements);
    m_elements.clear();
    for (auto& [name, element] : elements) m_elements.push_back(element);
    m_next = 0;
    m_subStep = kElements;
    return kAgain;
}

// Writes at a fixed place in the work file and sets the result on failure. The format must take
// the error number first and the path second. A length of 0 succeeds without moving the file
// position.
bool QVHttpFileSession::WadDownloadEngine::WriteAt(uint32_t offset, const uint8_t* bytes, uint32_t length,
                                                   const char* failureFormat, uint32_t* result) {
    bool clamped = false;
    if (length == 0) return true;
    if (m_file.Seek(offset, &clamped) != static_cast<int64_t>(offset) || m_file.Write(bytes, length) != length) {
        const uint32_t error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, "QVHttpFileSession::WadDownloadEngine::WriteAt", failureFormat, error,
               m_workPath.c_str());
        *result = ClassifyError(error);
        return false;
    }
    return true;
}

// Ends resuming at the first element that is not good. With 900 old bytes and a bad element at
// 400, the file is cut to 400 and everything from there is built anew. Setting m_resumeSize to 0
// makes later calls do nothing; otherwise each following element would cut the file again.
void QVHttpFileSession::WadDownloadEngine::DropResume(uint32_t offset) {
    if (m_resumeSize == 0) return;
    m_resumeSize = 0;
    m_file.SetSize(offset);
    Request().bytes = offset;
}

// Tells whether an earlier attempt already wrote this element whole. It must end within the old
// size, so with 1000 old bytes an element at 900 of 200 bytes is not read at all; otherwise its
// bytes must give the element's CRC. After DropResume the answer is false without any reading.
bool QVHttpFileSession::WadDownloadEngine::ResumedElementIsGood(const WadElement& element) {
    const uint32_t offset = DataOffset(element);
    const uint32_t stored = StoredSize(element);
    if (m_resumeSize == 0 || offset == 0 || static_cast<uint64_t>(offset) + stored > m_resumeSize) return false;
    std::vector<uint8_t> bytes(stored);
    return ReadAt(m_file.GetHandle(), offset, bytes.data(), stored) &&
           Crc32Update(bytes.data(), stored, 0) == element.GetCrc();
}

// The deleter of StoredBytes: the buffers that ReadPackedData hands out are released with free,
// not with delete.
void QVHttpFileSession::WadDownloadEngine::FreeBytes::operator()(uint8_t* bytes) const { std::free(bytes); }

// Looks for the element in the local package by name and gives its stored bytes when they can be
// copied as they are. The CRC is taken over the packed bytes and compared with the new element's,
// so nothing has to be inflated. False means the caller must get the element another way.
bool QVHttpFileSession::WadDownloadEngine::ReusableBytes(const WadElement& element, StoredBytes& bytes) {
    bytes.reset();
    if (!m_localPackage || !m_localFile) return false;
    SharedPointer<WadElement> old = m_localPackage->FindElement(element.GetName());
    // Comparing the sizes first spares reading an element that has clearly changed. Equal sizes
    // prove nothing yet; the CRC below decides.
    if (!old || old->GetSize() != element.GetSize() || old->GetStoredSize() != element.GetStoredSize()) return false;
    uint8_t* raw = nullptr;
    int32_t rawSize = 0;
    if (!old->ReadPackedData(*m_localFile, &raw, &rawSize) || raw == nullptr) {
        QV_LOG(LL_Warning, kCategory, "QVHttpFileSession::WadDownloadEngine::DownloadWadFile", "QV_ASSERT(pRawData)");
        return false;
    }
    // From here the buffer has an owner, so the returns below need no free of their own.
    bytes.reset(raw);
    if (static_cast<uint32_t>(rawSize) != StoredSize(element) ||
        Crc32Update(raw, static_cast<size_t>(rawSize), 0) != element.GetCrc()) {
        bytes.reset();
        return false;
    }
    return true;
}

// Handles one element per call: kept from an earlier attempt, copied from the local package, or
// added to a pending range. Say A at 100 (50 bytes) and B at 150 (30 bytes) are new and C at 180
// is reusable. Two calls build the range from 100 with length 80, the call for C requests it, and
// C is written once DownloadWadBlock has finished the range.
int QVHttpFileSession::WadDownloadEngine::ElementStep(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::DownloadWadFile";
    HttpFileRequest& request = Request();
    if (m_next == m_elements.size()) {
        // The last elements may have been collected without a reusable one after them to trigger
        // the request. When that range is done its length is 0, and the next call finishes the
        // package.
        if (m_rangeLength != 0) return SendCumulativeHttpRequest(result);
        return FinishPackage(result);
    }
    const WadElement& element = *m_elements[m_next];
    const uint32_t offset = DataOffset(element);
    const uint32_t stored = StoredSize(element);
    // Good resumed elements form an unbroken run at the front: the first miss calls DropResume,
    // after which this test is false. So no range can be pending here.
    if (ResumedElementIsGood(element)) {
        request.bytes = offset + stored;
        ++m_next;
        return kAgain;
    }
    StoredBytes& bytes = m_reused;
    // When the index matches, the bytes were read and checked before the pending range was sent,
    // and the local package is not read a second time.
    if (m_reusedIndex == m_next || ReusableBytes(element, bytes)) {
        DropResume(offset);
        // A pending range comes first: its bytes lie before this element,
        // which keeps its bytes for the step after the range.
        if (m_rangeLength != 0) {
            m_reusedIndex = m_next;
            return SendCumulativeHttpRequest(result);
        }
        m_reusedIndex = SIZE_MAX;
        if (stored == 0) {
            QV_LOG(LL_Error, kCategory, kPlace, "0 data length to write to temp file");
        } else if (!WriteAt(offset, bytes.get(), stored, "Error %u; numBytesWritten!=rawDataSize (%s)", result)) {
            return kFailed;
        }
        bytes.reset();
        request.bytes = offset + stored;
        ++m_next;
        return kAgain;
    }
    DropResume(offset);
    // Elements lie back to back, so a start and a growing length describe the whole range. An
    // empty element at the front leaves the length at 0, and the next element simply sets the
    // start again.
    if (m_rangeLength == 0) m_rangeStart = offset;
    m_rangeLength += stored;
    ++m_next;
    return kAgain;
}

// Asks for all collected elements with a single range request. It only sends and checks the
// answer; setting m_rangeRemaining makes DownloadFile go to DownloadWadBlock for the body.
int QVHttpFileSession::WadDownloadEngine::SendCumulativeHttpRequest(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::SendCumulativeHttpRequest";
    HttpFileRequest& request = Request();
    if (m_rangeRemaining != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "SendCumulativeHttpRequest failed - Has data remaining (%s)",
               request.sourceUrl.c_str());
        *result = kTransferFailed;
        return kFailed;
    }
    // The end of an HTTP range is inclusive: start 100 and length 80 give 179. Callers come here
    // only with a length above 0; a length of 0 would put the end before the start.
    const uint32_t last = m_rangeStart + m_rangeLength - 1;
    if (SendHttpGetRange(m_rangeStart, last) != 0 || !CheckRangeAnswer(m_rangeStart, last)) {
        QV_LOG(LL_Error, kCategory, kPlace, "DownloadWadFile failed - Unable to sendHTTP request (%s)",
               request.sourceUrl.c_str());
        *result = kTransferFailed;
        return kFailed;
    }
    m_rangeRemaining = m_rangeLength;
    m_rangeWritten = 0;
    return kAgain;
}

// Reads and writes one block of the open range. A range of 300000 bytes takes three steps of
// 131070, 131070 and 37860 bytes. The element boundaries inside the range play no part here;
// FinishPackage checks the result over the whole file.
int QVHttpFileSession::WadDownloadEngine::DownloadWadBlock(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::DownloadWadBlock";
    HttpFileRequest& request = Request();
    const uint32_t want = std::min(m_rangeRemaining, kBlockSize);
    uint32_t have = 0;
    // One InternetReadFile call may give less than asked, so the block is filled in several reads.
    // Only a read of 0 bytes means that the body has ended.
    while (have < want) {
        uint32_t got = 0;
        if (!InternetReadFile(m_hHTTPFile, m_buffer.data() + have, want - have, &got)) {
            QV_LOG(LL_Error, kCategory, kPlace, "DownloadWadBlock - InternetReadFile failed (%s). ErrorCode=%u",
                   request.sourceUrl.c_str(), QV_OS::GetLastError());
            *result = kTransferFailed;
            return kFailed;
        }
        if (got == 0) break;
        have += got;
    }
    Session().AddReceived(have);
    request.bytesReceived += have;
    // A short block means the server sent less than the range. Its bytes were counted as received
    // above but are not written.
    if (have != want) {
        QV_LOG(LL_Error, kCategory, kPlace,
               "InternetReadFile read 0 or incorrect bytes (%s, ExpectedSize:%u ActualRead:%u Remain:%u)",
               request.sourceUrl.c_str(), want, have, m_rangeRemaining);
        *result = kTransferFailed;
        return kFailed;
    }
    if (!WriteAt(m_rangeStart + m_rangeWritten, m_buffer.data(), have,
                 "Error %u; Download Wad Block: Error writing to the file (%s)", result)) {
        return kFailed;
    }
    m_rangeWritten += have;
    m_rangeRemaining -= have;
    request.bytes = m_rangeStart + m_rangeWritten;
    if (m_rangeRemaining == 0) {
        // All bytes of the range are written by now, yet the range still fails when RangeBodyEnds
        // says no.
        if (!RangeBodyEnds(kPlace)) {
            *result = kTransferFailed;
            return kFailed;
        }
        // A length of 0 tells ElementStep that nothing is pending. Left standing, the same range
        // would be requested again at the next reusable element or at the end.
        m_rangeStart = m_rangeLength = m_rangeWritten = 0;
    }
    return kAgain;
}

int QVHttpFileSession::WadDownloadEngine::FinishPackage(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::WadDownloadEngine::DownloadWadFile";
    HttpFileRequest& request = Request();
    // What an older attempt left beyond the package's end is not part of it.
    m_file.SetSize(request.size);
    uint32_t crc = 0;
    // The CRC covers the finished file from its header to its end, so copied, resumed and
    // downloaded elements are all checked once more together. A file that can't be summed counts
    // as a mismatch.
    const bool summed = QV_OS::ChecksumFile(m_file.GetHandle(), &crc) == 0;
    request.computedCrc = crc;
    if (!summed || crc != request.crc) {
        QV_LOG(LL_Error, kCategory, kPlace, "Downloaded WAD file's CRC not matching the original's");
        QV_LOG(LL_Error, kCategory, kPlace, "File: %s, Expected CRC: 0x%08x, Actual CRC: 0x%08x",
               request.targetPath.c_str(), request.crc, crc);
        *result = kMismatch;
        return kFailed;
    }
    // The handles on the work file are closed before it takes the target's name. The write time is
    // read afterwards, from the file under its final name.
    CloseFile();
    if (!ReplaceTarget(m_workPath, request.targetPath, result)) return kFailed;
    request.writeTime = WriteTimeOf(request.targetPath);
    request.bytes = request.size;
    m_localPackage.reset();
    return kFinished;
}

// ---- Dynamic package ---------------------------------------------------------

QVHttpFileSession::DynWadDownloadEngine::~DynWadDownloadEngine() = default;

int QVHttpFileSession::DynWadDownloadEngine::AfterHeader(uint32_t* result) {
    const int step = WadDownloadEngine::AfterHeader(result);
    // ElementStep uses the buffer as its source of zeros, and the header download has left data in
    // it. Clearing it once is enough, because this engine opens no ranges and so DownloadWadBlock
    // does not fill it again.
    std::fill(m_buffer.begin(), m_buffer.end(), 0);
    m_written.clear();
    m_zerosLeft = 0;
    // The old ".utd" stays: it still describes the old package, which stays
    // in place until the new one is complete.
    return step;
}

// Builds the package without fetching element data. An element that can be neither resumed nor
// reused has its place filled with zeros and is left out of m_written, so the new ".utd" does not
// list it.
int QVHttpFileSession::DynWadDownloadEngine::ElementStep(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::DynWadDownloadEngine::WriteWadBody";
    HttpFileRequest& request = Request();
    if (m_next == m_elements.size()) return FinishDynamicPackage(result);
    const SharedPointer<WadElement>& element = m_elements[m_next];
    const uint32_t offset = DataOffset(*element);
    const uint32_t stored = StoredSize(*element);
    // Comes before the other tests, because an element whose filling has begun must be finished
    // before it is looked at again.
    if (m_zerosLeft != 0) {
        // One block of zeros per step.
        const uint32_t block = std::min(m_zerosLeft, kBlockSize);
        // The place follows from what is left. An element at 1000 with 200000 bytes gets 131070
        // zeros at 1000 and then, with 68930 left, the rest at 132070.
        if (!WriteAt(offset + stored - m_zerosLeft, m_buffer.data(), block,
                     "Error %u; Writing empty WAD element to file (%s)", result)) {
            return kFailed;
        }
        m_zerosLeft -= block;
        request.bytes = offset + stored - m_zerosLeft;
        if (m_zerosLeft == 0) ++m_next;
        return kAgain;
    }
    // An element that an earlier attempt filled with zeros passes only if zeros give its CRC;
    // otherwise the resumed run ends at it and it is handled anew.
    if (ResumedElementIsGood(*element)) {
        m_written.push_back(element);
        request.bytes = offset + stored;
        ++m_next;
        return kAgain;
    }
    StoredBytes bytes;
    if (ReusableBytes(*element, bytes)) {
        DropResume(offset);
        if (!WriteAt(offset, bytes.get(), stored, "Error %u; numBytesWritten!=rawDataSize) (%s)", result)) {
            return kFailed;
        }
        m_written.push_back(element);
        request.bytes = offset + stored;
        ++m_next;
        return kAgain;
    }
    DropResume(offset);
    m_zerosLeft = stored;
    // An empty element leaves m_zerosLeft at 0, so the zero branch would not advance past it;
    // without this line the same element would come up at every step.
    if (stored == 0) ++m_next;
    (void)kPlace;
    return kAgain;
}

// Puts the package and its side file in place in an order that keeps old records from standing
// beside the new package. If a later step fails, the ".utd" is still the empty one. Unlike
// FinishPackage it compares no whole-file CRC, since zero-filled elements can make the file differ
// from the full package.
int QVHttpFileSession::DynWadDownloadEngine::FinishDynamicPackage(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::DynWadDownloadEngine::WriteWadBody";
    HttpFileRequest& request = Request();
    m_file.SetSize(request.size);
    const std::vector<uint8_t> records = SideFileRecords(m_written);
    CloseFile();
    const std::string utdPath = request.targetPath + ".utd";
    const std::string emptyPath = utdPath + ".empty";
    const std::string newPath = utdPath + ".tmp";
    uint32_t error = 0;
    // 1. An empty side file marks nothing current, whichever package is in
    //    place: it takes the ".utd" name first.
    if (!WriteNewFile(request.root, emptyPath, {}, kPlace, &error) ||
        QV_OS::ReplaceFile(emptyPath.c_str(), utdPath.c_str()) != 0) {
        // WriteNewFile sets the error itself when it fails. A 0 here means that the file was
        // written and the rename failed, so the last error is fetched before the delete can change
        // it.
        if (error == 0) error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Unable to open (%s).", error, utdPath.c_str());
        QV_OS::DeleteFile(emptyPath.c_str());
        *result = ClassifyError(error);
        return kFailed;
    }
    // 2. The package.
    if (!ReplaceTarget(m_workPath, request.targetPath, result)) return kFailed;
    request.writeTime = WriteTimeOf(request.targetPath);
    // 3. The new side file, complete under a temporary name, then renamed.
    if (!WriteNewFile(request.root, newPath, records, kPlace, &error) ||
        QV_OS::ReplaceFile(newPath.c_str(), utdPath.c_str()) != 0) {
        // The new package already stands at the target here. The request still fails, and the
        // empty side file from the first step remains beside it.
        if (error == 0) error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kPlace, "Error %u; Unable to write to (%s).", error, utdPath.c_str());
        QV_OS::DeleteFile(newPath.c_str());
        *result = ClassifyError(error);
        return kFailed;
    }
    request.bytes = request.size;
    m_localPackage.reset();
    return kFinished;
}

// ---- Element check of a dynamic package --------------------------------------

QVHttpFileSession::DynWadValidateEngine::DynWadValidateEngine(QVHttpFileSession* session)
    : DownloadEngine(session), m_utd(std::make_unique<UtdTable>()) {}

QVHttpFileSession::DynWadValidateEngine::~DynWadValidateEngine() { CloseFile(); }

// Takes ownership and must come before the first step. With a null package, Step finishes at once
// with success and leaves the side file as it is.
void QVHttpFileSession::DynWadValidateEngine::SetPackage(std::unique_ptr<WadFile> package) {
    m_package = std::move(package);
}

int QVHttpFileSession::DynWadValidateEngine::Begin(HttpFileRequest* request) {
    const int taken = Engine::Begin(request);
    if (taken != 0) return taken;
    m_phase = kLoadSideFile;
    m_toCheck.clear();
    m_good.clear();
    m_checked = 0;
    m_checkCount = 0;
    return 0;
}

void QVHttpFileSession::DynWadValidateEngine::CloseFile() {
    if (m_handle != -1) {
        QV_OS::CloseFile(m_handle);
        m_handle = -1;
    }
    DownloadEngine::CloseFile();
}

// Nothing is fetched by this engine; its own Step works on local files and does not call this.
int QVHttpFileSession::DynWadValidateEngine::OpenUrl(uint32_t* /*result*/) { return 0; }

int QVHttpFileSession::DynWadValidateEngine::DownloadFile(uint32_t* result) { return CheckElement(result); }

// Replaces the common step with three phases: load the ".utd", list the elements to check, then
// check one element per call until the new side file is written. The first phase can already
// finish the request. Every end goes through the cleanup at the bottom and one final report.
int QVHttpFileSession::DynWadValidateEngine::Step() {
    HttpFileRequest& request = Request();
    request.targetPath = ForwardSlashes(request.targetPath);
    uint32_t result = 0;
    int step = kAgain;
    switch (m_phase) {
        case kLoadSideFile:
            // A side file that is present but has no records vouches for no element, so the
            // request is done. A missing one is different: then every element is checked and a
            // side file is made from the result.
            m_utd->Load(request.targetPath + ".utd");
            if (!m_package || (m_utd->IsPresent() && m_utd->GetLoadedCount() == 0)) {
                // Nothing is vouched for: nothing to check.
                request.bytes = request.size;
                step = kFinished;
                break;
            }
            m_phase = kListElements;
            return kAgain;
        case kListElements: {
            Session().Report(kHookOpened, HttpFileRequest::kAccepted, false);
            m_progressClock.Reset();
            std::map<std::string, SharedPointer<WadElement>> elements;
            m_package->GetElements(elements);
            for (auto& [name, element] : elements) {
                // With a side file, only the elements it marks current are checked again, so this
                // pass can drop records but does not add elements that were not listed.
                if (!m_utd->IsPresent() || m_utd->IsElementCurrent(*element)) m_toCheck.push_back(element);
            }
            // The extra one stands for writing the side file and keeps the divisor above 0. With 3
            // elements and a size of 4000, progress goes 1000, 2000, 3000 while checking and
            // reaches 4000 with the side file.
            m_checkCount = static_cast<uint32_t>(m_toCheck.size()) + 1;
            request.bytes = request.size / m_checkCount;
            // m_toCheck holds its own counted references, so the chosen elements outlive this; the
            // rest of the list is no longer needed.
            m_package->ClearElements();
            m_utd->Clear();
            m_phase = kCheckElements;
            return kAgain;
        }
        default:
            step = CheckElement(&result);
            if (step == kAgain) {
                // A package can have many small elements, so progress is reported at most once per
                // quarter second, not for each of them.
                if (m_progressClock.GetSeconds(/*precise=*/false) > 0.25) {
                    Session().Report(kHookProgress, HttpFileRequest::kAccepted, false);
                    m_progressClock.Reset();
                }
                return kAgain;
            }
            break;
    }
    // Everything held for this request is let go before the final report, because that report
    // makes the session ready for the next request.
    CloseFile();
    End();
    m_package.reset();
    m_request.Reset();
    if (step == kFinished) {
        Session().Report(kHookDownloaded, HttpFileRequest::kDownloaded, true);
        return kFinished;
    }
    // Both failures of CheckElement, a target that can't be opened and a side file that can't be
    // written, are file errors, so one hook is enough.
    Session().Report(kHookFileError, HttpFileRequest::kFailed, true);
    return kFailed;
}

// Checks one listed element against the file on disk and remembers it in m_good when its CRC fits.
// A bad element is not an error: it is just missing from the new side file. After the last one,
// the next call writes that file.
int QVHttpFileSession::DynWadValidateEngine::CheckElement(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::DynWadValidateEngine::ProcessCheckElemList";
    HttpFileRequest& request = Request();
    // The file is opened at the first element and stays open across the steps; CloseFile sets the
    // handle back to -1 for the next request.
    if (m_handle == -1) {
        m_handle = QV_OS::OpenFile(request.targetPath.c_str(), QV_OS::kFileRead, 1);
        if (m_handle == -1) {
            QV_LOG(LL_Error, kCategory, kPlace, "Unable to open (%s).", request.targetPath.c_str());
            *result = kFileError;
            return kFailed;
        }
        // A size that can't be read comes as a negative number and becomes 0, so elements with
        // data then count as past the end.
        m_fileSize = static_cast<uint64_t>(std::max<int64_t>(QV_OS::GetFileSize(m_handle), 0));
    }
    if (m_checked == m_toCheck.size()) return WriteSideFile(result);
    const SharedPointer<WadElement>& element = m_toCheck[m_checked];
    const uint32_t stored = StoredSize(*element);
    const uint64_t end = static_cast<uint64_t>(DataOffset(*element)) + stored;
    // One read into the reused buffer, which grows to the largest element;
    // an element past the file's end is bad without reading.
    bool read = end <= m_fileSize;
    if (read && m_buffer.size() < stored) m_buffer.resize(stored);
    read = read && ReadAt(m_handle, DataOffset(*element), m_buffer.data(), stored);
    // The read flag is tested again below, so an element that could not be read is not taken as
    // good even when its recorded CRC is 0, the value used here in its place.
    const uint32_t crc = read ? Crc32Update(m_buffer.data(), stored, 0) : 0;
    if (read && crc == element->GetCrc()) m_good.push_back(element);
    ++m_checked;
    // The product needs 64 bits: 3 checked elements times a size of 2000000000 is already past 32
    // bits. After the division it fits again, as m_checked stays below m_checkCount.
    request.bytes = static_cast<uint32_t>(static_cast<uint64_t>(m_checked) * request.size / m_checkCount);
    return kAgain;
}

// Writes records for the good elements only, so whatever failed the check is no longer vouched
// for. No good elements give an empty file. If writing or renaming fails, the old side file keeps
// its name and contents, and the temporary one is deleted.
int QVHttpFileSession::DynWadValidateEngine::WriteSideFile(uint32_t* result) {
    constexpr const char* kPlace = "QVHttpFileSession::DynWadValidateEngine::ProcessCheckElemList";
    HttpFileRequest& request = Request();
    const std::string utdPath = request.targetPath + ".utd";
    const std::string newPath = utdPath + ".tmp";
    uint32_t error = 0;
    // The new side file takes the old one's name in one rename.
    if (!WriteNewFile(request.root, newPath, SideFileRecords(m_good), kPlace, &error) ||
        QV_OS::ReplaceFile(newPath.c_str(), utdPath.c_str()) != 0) {
        QV_OS::DeleteFile(newPath.c_str());
        *result = kFileError;
        return kFailed;
    }
    request.bytes = request.size;
    return kFinished;
}
