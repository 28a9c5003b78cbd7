// The patcher's version files and CRC caches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Keeps two little-endian files per package on disk: a four-byte version number, and the list of
// files already known to be good. Version calls open, use and close their file each time, in the
// patcher's own cache folder, while the CRC cache takes its folder from the caller and holds its
// last saved file open. A load puts the records into one array as unconfirmed; lookups then
// confirm or add records, which moves the boundary at m_start forward. A save writes only what
// lies before that boundary, so saving straight after a load writes an empty file.
constexpr const char* kCategory = "CORE_PATCH_SYS";

void PutLE64(uint8_t* out, uint64_t value) {
    PutLE32(out, static_cast<uint32_t>(value));
    PutLE32(out + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t GetLE64(const uint8_t* in) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<uint64_t>(GetLE32(in)) | (static_cast<uint64_t>(GetLE32(in + 4)) << 32);
}

}  // namespace

// ---- File names ----------------------------------------------------------------

std::string Patcher::SafePackageName(const std::string& packageName) {
    // Separators are flattened so that the name stays a single file name inside the folder.
    // Distinct names can meet: "A/B" and "A-B" both give "A-B" and share their files.
    std::string safe = packageName;
    std::replace(safe.begin(), safe.end(), '/', '-');
    std::replace(safe.begin(), safe.end(), '\\', '-');
    return safe;
}

std::string Patcher::VersionFilePath(const std::string& packageName, const std::string& folder) {
    return folder + "/VER_" + SafePackageName(packageName) + ".dat";
}

std::string Patcher::CrcCache::FilePath(const std::string& packageName, const std::string& folder) {
    // The empty test comes first because back() on an empty string is undefined.
    const bool endsInBackslash = !folder.empty() && folder.back() == '\\';
    return folder + (endsInBackslash ? "CRC_" : "/CRC_") + SafePackageName(packageName) + ".dat";
}

// ---- Version file ----------------------------------------------------------------

uint32_t Patcher::LoadVersion(const std::string& packageName) {
    QV_LOG(LL_Status, kCategory, "Patcher::LoadVersion", "Load version file");
    OSFile file;
    if (file.Open(VersionFilePath(packageName, m_cacheFolder).c_str(), QV_OS::kFileRead) != 0) {
        return kNoVersion;
    }
    uint8_t bytes[4];
    // A short read counts as no version; bytes after the fourth are ignored. A stored 0xFFFFFFFF
    // cannot be told apart from a missing file.
    if (file.Read(bytes, sizeof bytes) != sizeof bytes) {
        return kNoVersion;
    }
    return GetLE32(bytes);
}

int Patcher::StoreVersion(const std::string& packageName, uint32_t version) {
    QV_LOG(LL_Status, kCategory, "Patcher::StoreVersion", "Save version file");
    const std::string path = VersionFilePath(packageName, m_cacheFolder);
    // Once this delete succeeds, a failed open or write below cannot leave the previous version
    // readable. Its result is ignored, since on a first store there is nothing to delete.
    QV_OS::DeleteFile(path.c_str());
    OSFile file;
    if (file.Open(path.c_str(), QV_OS::kFileReadWrite) != 0) {
        return 1;
    }
    uint8_t bytes[4];
    PutLE32(bytes, version);
    return file.Write(bytes, sizeof bytes) == sizeof bytes ? 0 : 1;
}

int Patcher::EraseStoredVersion(const std::string& packageName) {
    QV_LOG(LL_Status, kCategory, "Patcher::EraseStoredVersion", "Erase version file");
    return QV_OS::DeleteFile(VersionFilePath(packageName, m_cacheFolder).c_str());
}

// ---- CRC cache -----------------------------------------------------------------

Patcher::CrcCache::CrcCache() : m_records(new Record[kMaxRecords]) {}

Patcher::CrcCache::~CrcCache() { ForgetSavedFile(); }

int Patcher::CrcCache::LoadCacheFile(const std::string& packageName, const std::string& folder) {
    QV_LOG(LL_Status, kCategory, "Patcher::CrcCache::LoadCacheFile", "Load CRC Cache file for pkg %s",
           packageName.c_str());
    // Both regions are emptied before the first early return, so every failure leaves an empty
    // cache. Forgetting the saved file as well forces the next save to write the whole file,
    // because the array will no longer match it.
    m_start = 0;
    m_count = 0;
    ForgetSavedFile();
    const std::string path = FilePath(packageName, folder);
    OSFile file;
    if (file.Open(path.c_str(), QV_OS::kFileRead) != 0) {
        QV_LOG(LL_Warning, kCategory, "Patcher::CrcCache::LoadCacheFile", "Unable to load CRC Cache file '%s'. Error: %u.",
               path.c_str(), QV_OS::GetLastError());
        return 1;
    }
    const uint64_t size = file.GetSize();
    // The limit is 8000 * 24 = 192000 bytes, which also makes the narrowing casts below lossless.
    // A file of 50 bytes is refused (two records and 2 bytes over), while one of 0 bytes loads as
    // zero records.
    if (size % kRecordSize != 0 || size > static_cast<uint64_t>(kMaxRecords) * kRecordSize) {
        return 1;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size != 0 && file.Read(bytes.data(), static_cast<uint32_t>(size)) != size) {
        return 1;
    }
    const uint32_t count = static_cast<uint32_t>(size / kRecordSize);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* in = bytes.data() + static_cast<size_t>(i) * kRecordSize;
        Record& record = m_records[i];
        record.nameHash = GetLE32(in);
        record.size = GetLE32(in + 4);
        record.crc = GetLE32(in + 8);
        record.reserved = GetLE32(in + 12);
        record.writeTime = GetLE64(in + 16);
    }
    // Set only after every record is decoded; with m_start at 0 the whole array counts as
    // unconfirmed.
    m_count = count;
    return 0;
}

int Patcher::CrcCache::SaveCacheFile(const std::string& packageName, const std::string& folder) {
    QV_LOG(LL_Status, kCategory, "Patcher::CrcCache::SaveCacheFile", "Save CRC Cache file for pkg %s",
           packageName.c_str());
    const std::string path = FilePath(packageName, folder);
    const uint32_t count = std::min(m_start, kMaxRecords);
    // The confirmed region only grows between loads, so the file written
    // last still holds its first records.
    if (path == m_savedPath && count >= m_savedCount && AppendSaved(count)) return 0;
    return SaveWhole(path, count);
}

void Patcher::CrcCache::EncodeRecords(uint32_t from, uint32_t to, std::vector<uint8_t>* bytes) const {
    // Needs from <= to, as the unsigned difference would wrap otherwise.
    bytes->resize(static_cast<size_t>(to - from) * kRecordSize);
    for (uint32_t i = from; i < to; ++i) {
        uint8_t* out = bytes->data() + static_cast<size_t>(i - from) * kRecordSize;
        const Record& record = m_records[i];
        PutLE32(out, record.nameHash);
        PutLE32(out + 4, record.size);
        PutLE32(out + 8, record.crc);
        PutLE32(out + 12, 0);
        PutLE64(out + 16, record.writeTime);
    }
}

bool Patcher::CrcCache::AppendSaved(uint32_t count) {
    if (m_savedHandle < 0) return false;
    // Leaving here on an equal count also keeps length above zero, which the last-byte calculation
    // below relies on.
    if (count == m_savedCount) return true;
    constexpr uint64_t kPage = 4096;
    // With 169 records saved, one more covers bytes 4056 to 4079 and is appended. With 170 saved
    // it covers 4080 to 4103, crosses the boundary at 4096 and makes the caller rewrite the file.
    const uint64_t offset = static_cast<uint64_t>(m_savedCount) * kRecordSize;
    const uint64_t length = static_cast<uint64_t>(count - m_savedCount) * kRecordSize;
    // A write within one page is never cut by a kill; one across a page
    // boundary could leave part of a record behind.
    if (offset / kPage != (offset + length - 1) / kPage) return false;
    // The file must still be what this cache wrote last.
    struct stat state {};
    if (fstat(m_savedHandle, &state) != 0 || static_cast<uint64_t>(state.st_size) != offset) return false;
    std::vector<uint8_t> bytes;
    EncodeRecords(m_savedCount, count, &bytes);
    // The explicit offset makes the append independent of the handle's current file position.
    if (pwrite(m_savedHandle, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
        // Whatever part of it went in is cut off again before the file is
        // written whole.
        const int cut = ftruncate(m_savedHandle, static_cast<off_t>(offset));
        (void)cut;  // the whole write that follows replaces the file anyway
        return false;
    }
    m_savedCount = count;
    return true;
}

int Patcher::CrcCache::SaveWhole(const std::string& path, uint32_t count) {
    // Forgetting first means a failure below leaves no saved path, so the next save writes the
    // whole file again.
    ForgetSavedFile();
    // A recognisable temporary, locked while this process lives, so a kill
    // leaves nothing the next start does not remove.
    std::string temporary(path.size() + 32, '\0');
    const QV_OS::FileHandle handle = QV_OS::CreateTemporaryBeside(path.c_str(), temporary.data(), temporary.size());
    if (handle == QV_OS::kInvalidFileHandle) {
        QV_LOG(LL_Warning, kCategory, "Patcher::CrcCache::SaveCacheFile", "Unable to save CRC Cache file '%s'. Error: %u.",
               path.c_str(), QV_OS::GetLastError());
        return 1;
    }
    temporary.resize(std::strlen(temporary.c_str()));
    std::vector<uint8_t> bytes;
    EncodeRecords(0, count, &bytes);
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    // The order matters: the rename runs only after every byte was accepted. With no confirmed
    // records the write is skipped, and an empty file still replaces the old one.
    if ((length != 0 && QV_OS::WriteFile(handle, bytes.data(), length) != length) ||
        QV_OS::ReplaceFile(temporary.c_str(), path.c_str()) != 0) {
        // A cache that could not be written whole is not left behind.
        QV_OS::CloseFile(handle);
        QV_OS::DeleteFile(temporary.c_str());
        QV_OS::DeleteFile(path.c_str());
        return 1;
    }
    // The open file is now the one in place: later saves append to it.
    m_savedHandle = handle;
    m_savedPath = path;
    m_savedCount = count;
    return 0;
}

void Patcher::CrcCache::ForgetSavedFile() {
    if (m_savedHandle >= 0) close(m_savedHandle);
    m_savedHandle = -1;
    m_savedPath.clear();
    m_savedCount = 0;
}

int32_t Patcher::CrcCache::Find(uint32_t nameHash, uint32_t size, uint32_t crc) const {
    // Confirmed records are not searched, so one record cannot match twice. The index holds only
    // until the next Confirm or Add, as both move records.
    for (uint32_t i = m_start; i < m_start + m_count; ++i) {
        const Record& record = m_records[i];
        if (record.nameHash == nameHash && record.size == size && record.crc == crc) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void Patcher::CrcCache::Confirm(uint32_t index) {
    // This also rejects a -1 from Find, which arrives as 0xFFFFFFFF.
    if (index < m_start || index >= m_start + m_count) {
        return;
    }
    // With start 2 and count 3, confirming index 4 swaps records 4 and 2 and leaves start 3, count
    // 2. Earlier confirmed records stay put, which later appends depend on.
    std::swap(m_records[index], m_records[m_start]);
    ++m_start;
    --m_count;
}

void Patcher::CrcCache::Add(uint32_t nameHash, uint32_t size, uint32_t crc, uint64_t writeTime) {
    if (m_start >= kMaxRecords) {
        return;
    }
    // The slot at m_start must be freed without losing its unconfirmed record. With start 2 and
    // count 3, record 2 is copied to index 5, the new one takes index 2, and the unconfirmed
    // region becomes 3 to 5.
    if (m_count != 0) {
        if (m_start + m_count < kMaxRecords) {
            m_records[m_start + m_count] = m_records[m_start];
        } else {
            // The array is full: the first unconfirmed record gives way, so
            // the regions never reach past the array's end.
            --m_count;
        }
    }
    m_records[m_start] = Record{nameHash, size, crc, 0, writeTime};
    ++m_start;
}
