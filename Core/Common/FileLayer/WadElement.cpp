/*
 * Moves one package element between its table record, its bytes in the package and its usable data
 * in memory. On the reading side LoadEntry fills in the record, then LoadData fetches the stored
 * bytes through ReadPackedData and inflates them if needed. On the saving side the data offset
 * must be set first; PrepareForSaveData then packs, CommitSaveData writes the bytes and fixes the
 * stored size and CRC, and SaveEntry can write a record that matches them. m_data and m_packed are
 * separate malloc buffers owned by the element, and m_state follows which of them is usable.
 */
#include "Core/Common/FileLayer/WadElement.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/WadCompression.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// zlib's deflate cannot inflate more than about 1032 bytes from one stored
// byte; a claim beyond that is a damaged entry, not a reason to allocate.
constexpr int64_t kMaxInflateRatio = 1032;

// Accepts 0 up to and including 268435456, so the unset value -1 fails. The upper limit also keeps
// size + 1, used for the 0 byte behind the data, far from overflow.
bool ValidSize(int32_t size) { return size >= 0 && size <= WadElement::kMaxSize; }

}  // namespace

// The data offset and stored size stay at -1, so SaveEntry refuses the element until SetDataOffset
// has been called and, for a compressed element with a size above 0, until packing has set the
// stored size.
WadElement::WadElement(const std::string& name, int32_t size, bool compressed)
    : m_name(name), m_size(size), m_state(kEntry), m_compressed(compressed ? 1 : 0) {}

// The caller's buffer need not have room for the extra 0 byte, so its bytes are copied into one
// that does. The original is freed even when that allocation fails, so the caller must not touch
// it afterwards.
WadElement::WadElement(const std::string& name, uint8_t* data, int32_t size, bool compressed)
    : m_name(name), m_size(size), m_state(kLoaded), m_compressed(compressed ? 1 : 0) {
    // Keep the rule that data always have a 0 byte behind them.
    const size_t length = size > 0 ? static_cast<size_t>(size) : 0;
    m_data = static_cast<uint8_t*>(std::malloc(length + 1));
    if (m_data != nullptr) {
        if (length > 0) std::memcpy(m_data, data, length);
        m_data[length] = 0;
    } else {
        // Without data the element must not claim to be loaded; in this state PrepareForSaveData
        // refuses it.
        m_state = kEntry;
    }
    std::free(data);
}

WadElement::~WadElement() {
    std::free(m_data);
    std::free(m_packed);
}

// Both reads and the name checks come before any member is changed, so a failed call leaves the
// element as it was. Offset and sizes are taken over unchecked here; ReadPackedData tests them
// before use.
bool WadElement::LoadEntry(FileAbstract& file, uint32_t version) {
    if (version < 1) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadEntry", "Unsupported WadElement version (%d)",
               static_cast<int>(version));
        return false;
    }
    // Record layout, little endian: data offset at 0, size at 4, stored size at 8, compressed flag
    // at 12, CRC at 13, name length at 17, then the name with its 0 byte. The name "a.txt" has
    // length 6 and makes a record of 27 bytes.
    uint8_t fixed[kEntryFixedSize];
    if (file.Read(fixed, kEntryFixedSize) != static_cast<int32_t>(kEntryFixedSize)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadEntry", "Failed loading WadElement entry header from file");
        return false;
    }
    const uint32_t nameLength = GetLE32(fixed + 17);
    if (nameLength < 1 || nameLength > kMaxNameLength) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadEntry", "Bad WadElement file name length");
        return false;
    }
    char name[kMaxNameLength];
    // The last byte must be 0 because the name is later assigned as a C string, which would
    // otherwise run past the array.
    if (file.Read(name, nameLength) != static_cast<int32_t>(nameLength) || name[nameLength - 1] != 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadEntry", "Bad WadElement file name");
        return false;
    }
    m_dataOffset = static_cast<int32_t>(GetLE32(fixed));
    m_size = static_cast<int32_t>(GetLE32(fixed + 4));
    m_compressed = fixed[12] != 0 ? 1 : 0;
    // An uncompressed element is stored as it is, so its stored size follows from its size and the
    // field in the record is ignored.
    m_storedSize = m_compressed ? static_cast<int32_t>(GetLE32(fixed + 8)) : m_size;
    m_crc = GetLE32(fixed + 13);
    m_name = name;
    // Data loaded under the previous record would not belong to the new one, and LoadData would
    // return them unread.
    FreeData();
    m_state = kEntry;
    return true;
}

// Writes the fields as they stand now. CommitSaveData sets the CRC and the stored size, so a
// record written before it carries the old values.
bool WadElement::SaveEntry(FileAbstract& file, uint32_t version) {
    if (m_name.empty() || m_dataOffset < 0 || !ValidSize(m_size)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::SaveEntry",
               "Failed writing WadElement entry (%s). Bad position (%d) or size (%d)", m_name.c_str(), m_dataOffset,
               m_size);
        return false;
    }
    if (m_compressed && m_size > 0 && !ValidSize(m_storedSize)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::SaveEntry", "Failed writing WadElement entry (%s). Bad packed size (%d)",
               m_name.c_str(), m_storedSize);
        return false;
    }
    // A longer name would make a package that no reader accepts.
    if (m_name.size() + 1 > kMaxNameLength) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::SaveEntry", "Failed writing WadElement entry (%s). Bad name length (%u)",
               m_name.c_str(), static_cast<unsigned>(m_name.size()));
        return false;
    }
    if (version < 1) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::SaveEntry", "Failed writing WadElement entry. Version not supported");
        return false;
    }
    const auto nameLength = static_cast<uint32_t>(m_name.size() + 1);
    // The name check above keeps the record within this buffer: 21 fixed bytes and at most 256 for
    // the name, 277 in all.
    uint8_t entry[kEntryFixedSize + kMaxNameLength];
    PutLE32(entry, static_cast<uint32_t>(m_dataOffset));
    PutLE32(entry + 4, static_cast<uint32_t>(m_size));
    // The stored size means nothing for an uncompressed element; LoadEntry skips this field when
    // the flag at 12 is 0.
    PutLE32(entry + 8, m_compressed ? static_cast<uint32_t>(m_storedSize) : 0xFFFFFFFFu);
    PutLE8(entry + 12, m_compressed ? 1 : 0);
    PutLE32(entry + 13, m_crc);
    PutLE32(entry + 17, nameLength);
    std::memcpy(entry + kEntryFixedSize, m_name.c_str(), nameLength);
    const uint32_t total = kEntryFixedSize + nameLength;
    if (file.Write(entry, total) != static_cast<int32_t>(total)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::SaveEntry", "Failed writing WadElement entry (V1) to file");
        return false;
    }
    return true;
}

// Hands out the bytes exactly as the package holds them, still compressed if the element is, and
// leaves the element itself unchanged. On failure *buffer is null and *size is not set.
bool WadElement::ReadPackedData(FileAbstract& file, uint8_t** buffer, int32_t* size) {
    *buffer = nullptr;
    if (m_state == kNoEntry) {
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::ReadPackedData", "Failed reading raw element data. Bad state (%d).",
               m_state);
        return false;
    }
    if (m_name.empty() || m_dataOffset < 0 || !ValidSize(m_size) || !ValidSize(m_storedSize)) {
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::ReadPackedData",
               "Failed reading raw element data. Bad position (%d), size (%d), or packed size (%d)", m_dataOffset,
               m_size, m_storedSize);
        return false;
    }
    // The entry comes from outside: its range must lie inside the file
    // before it sizes an allocation.
    const uint64_t fileSize = file.GetSize();
    // The sum is made in 64 bits, since a large offset plus a size could overflow 32. With offset
    // 100 and 50 stored bytes, a file of 150 bytes passes and one of 149 is refused.
    if (fileSize == static_cast<uint64_t>(-1) ||
        static_cast<uint64_t>(m_dataOffset) + static_cast<uint64_t>(m_storedSize) > fileSize) {
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::ReadPackedData",
               "Failed reading raw element data. Position (%d) and packed size (%d) lie beyond the file's end (%lld)",
               m_dataOffset, m_storedSize, static_cast<long long>(fileSize));
        return false;
    }
    if (file.Seek(static_cast<uint32_t>(m_dataOffset)) < 0) {
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::ReadPackedData",
               "Failed reading raw element data. Unable to set file position to %d.", m_dataOffset);
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_storedSize) + 1));
    if (bytes == nullptr) return false;
    bytes[m_storedSize] = 0;
    // An empty element skips the read and still gives a valid buffer holding just the 0 byte.
    const int32_t read = m_storedSize > 0 ? file.Read(bytes, static_cast<uint32_t>(m_storedSize)) : 0;
    if (read != m_storedSize) {
        // errno is copied at once, before the logging call can change it.
        const int error = errno;
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::ReadPackedData",
               "Failed reading raw element data. Position:%d Size:%d BytesRead:%u LastError:%u", m_dataOffset,
               m_storedSize, static_cast<unsigned>(read < 0 ? 0 : read), static_cast<unsigned>(error));
        std::free(bytes);
        return false;
    }
    *buffer = bytes;
    *size = m_storedSize;
    return true;
}

// The lock belongs to this element and does not protect the file. Callers that share one file
// object must keep others from moving its position during the call.
bool WadElement::LoadData(FileAbstract& file) {
    std::lock_guard<std::mutex> guard(m_loadLock);
    return LoadDataLocked(file);
}

bool WadElement::LoadDataLocked(FileAbstract& file) {
    // A thread that waited for the lock while another one loaded ends here without reading again.
    if (m_data != nullptr) return true;
    // The product is made in 64 bits so that it cannot overflow. Ten stored bytes allow a size of
    // up to 10320; a negative stored size counts as 0, so any positive size is refused.
    if (m_compressed && m_size > static_cast<int64_t>(m_storedSize < 0 ? 0 : m_storedSize) * kMaxInflateRatio) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadData",
               "Error loading WadElement data (%s). Size (%d) is more than %d stored bytes can hold.", m_name.c_str(),
               m_size, m_storedSize);
        return false;
    }
    uint8_t* packed = nullptr;
    int32_t storedSize = 0;
    if (!ReadPackedData(file, &packed, &storedSize)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadData", "Error loading WadElement data (%s). ", m_name.c_str());
        return false;
    }
    if (!m_compressed) {
        // The stored bytes are the data already, with the 0 byte behind them, so the buffer
        // changes owner without a copy.
        m_data = packed;
        m_state = kLoaded;
        return true;
    }
    // The stored bytes have been read by now and are dropped, so a range that cannot be read fails
    // here too. calloc supplies both the zeroed data and the 0 byte behind them.
    if (m_notCurrent) {
        std::free(packed);
        m_data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(m_size) + 1, 1));
        if (m_data == nullptr) return false;
        m_state = kZeroFilled;
        return true;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_size) + 1));
    if (data == nullptr) {
        std::free(packed);
        return false;
    }
    data[m_size] = 0;
    // The value goes in as the room in data. A stream that inflates to more makes MemInflate fail,
    // and one that ends early is caught by the comparison below.
    uint32_t produced = static_cast<uint32_t>(m_size);
    if (!MemInflate(packed, static_cast<uint32_t>(storedSize), data, &produced)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadData", "Failed to decompress element (%s) data from the wad.",
               m_name.c_str());
        std::free(packed);
        std::free(data);
        return false;
    }
    std::free(packed);
    if (produced != static_cast<uint32_t>(m_size)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::LoadData",
               "Uncompressed element (%s) size differ from the expected. Expected:%u Actual:%u", m_name.c_str(),
               static_cast<unsigned>(m_size), produced);
        std::free(data);
        return false;
    }
    // m_data is set only once the length is proven, so a failed load leaves it null and a later
    // call tries again.
    m_data = data;
    m_state = kLoaded;
    return true;
}

// Packs from m_data, whatever m_packed holds. Stored bytes taken over by TakeStoredBytes are ready
// for CommitSaveData as they are; passing through here would discard them.
bool WadElement::PrepareForSaveData(int compressionType) {
    if (m_state == kNoEntry || m_state == kEntry) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::PrepareForSaveData",
               "Failed preparing WadElement data (%s) due to missing entry info.", m_name.c_str());
        return false;
    }
    // CommitSaveData writes an uncompressed element straight from m_data, so there is nothing to
    // build and the state stays.
    if (!m_compressed) return true;
    std::free(m_packed);
    // MemDeflate can fail, and some paths do not reach it at all; the pointer must not keep
    // pointing at freed memory.
    m_packed = nullptr;
    uint32_t packedLength = 0;
    if (m_data == nullptr || !ValidSize(m_size) ||
        !MemDeflate(m_data, static_cast<uint32_t>(m_size), compressionType, true, &m_packed, &packedLength)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::PrepareForSaveData", "Fail to deflate element data (%s)",
               m_name.c_str());
        return false;
    }
    if (packedLength > static_cast<uint32_t>(kMaxSize)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::PrepareForSaveData", "Bad compressed size (%s) (%u)", m_name.c_str(),
               packedLength);
        std::free(m_packed);
        m_packed = nullptr;
        return false;
    }
    // CommitSaveData takes the number of bytes to write from here, so the stored size must always
    // match m_packed.
    m_storedSize = static_cast<int32_t>(packedLength);
    m_state = kPacked;
    return true;
}

// Needs the data offset set, and for a compressed element the packed bytes from PrepareForSaveData
// or TakeStoredBytes. The state is not consulted; the buffer that will be written has to be
// present.
bool WadElement::CommitSaveData(FileAbstract& file, uint32_t* written) {
    *written = 0;
    const bool bytesPresent = m_compressed ? m_packed != nullptr : m_data != nullptr;
    if (m_name.empty() || m_dataOffset < 0 || !ValidSize(m_size) || !bytesPresent) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::CommitSaveData",
               "Failed saving WadElement data (%s). Bad position (%d) or size (%d)", m_name.c_str(), m_dataOffset,
               m_size);
        return false;
    }
    if (file.Seek(static_cast<uint32_t>(m_dataOffset)) < 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::CommitSaveData",
               "Failed to set file position to %d when saving element data", m_dataOffset);
        return false;
    }
    if (m_compressed) {
        const auto length = static_cast<uint32_t>(m_storedSize);
        const int32_t done = length > 0 ? file.Write(m_packed, length) : 0;
        const bool complete = done == static_cast<int32_t>(length);
        if (complete) {
            // The CRC covers the bytes as stored, so for a compressed element it is that of the
            // packed stream and not of the usable data.
            m_crc = Crc32Update(m_packed, length, 0);
            *written = length;
        } else {
            QV_LOG(LL_Error, "WAD_ELEM", "WadElement::CommitSaveData", "Failed to write element data (%s, %u compr)",
                   m_name.c_str(), length);
        }
        // The packed bytes are used up whether or not the write succeeded, so another attempt has
        // to prepare them again.
        std::free(m_packed);
        m_packed = nullptr;
        // The uncompressed copy may have been dropped by FreeUncompressedData; then only the entry
        // is left and LoadData has to read the data back.
        m_state = m_data != nullptr ? kLoaded : kEntry;
        return complete;
    }
    // Import may have changed the size since the entry was read, so the stored size is brought in
    // line before SaveEntry records it.
    m_storedSize = m_size;
    const auto length = static_cast<uint32_t>(m_size);
    const int32_t done = length > 0 ? file.Write(m_data, length) : 0;
    if (done != static_cast<int32_t>(length)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::CommitSaveData",
               "Failed to write element data (%s, Len:%d Actual:%u, uncompr)", m_name.c_str(), m_size,
               static_cast<unsigned>(done < 0 ? 0 : done));
        return false;
    }
    m_crc = Crc32Update(m_data, length, 0);
    *written = length;
    return true;
}

// Packs and writes in one step. If packing fails nothing is written and *written stays 0.
bool WadElement::SaveData(FileAbstract& file, int compressionType, uint32_t* written) {
    *written = 0;
    return PrepareForSaveData(compressionType) && CommitSaveData(file, written);
}

// The file is read completely into a new buffer before the old data are freed, so a failed import
// leaves the element as it was. The stored size and CRC keep their old values until the element is
// saved.
bool WadElement::Import(const char* path) {
    OSFile file;
    if (path == nullptr || file.Open(path, QV_OS::kFileRead) != 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Import", "Failed to open file (%s) for import",
               path != nullptr ? path : "");
        return false;
    }
    const uint64_t size = file.GetSize();
    // The limit also makes the later casts to 32 bits exact.
    if (size == static_cast<uint64_t>(-1) || size > static_cast<uint64_t>(kMaxSize)) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Import", "Failed to open file (%s) for import", path);
        return false;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(size + 1));
    if (data == nullptr) return false;
    data[size] = 0;
    if (size > 0 && file.Read(data, static_cast<uint32_t>(size)) != size) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Import", "Failed to import file (%s)", path);
        std::free(data);
        return false;
    }
    std::free(m_data);
    m_data = data;
    m_size = static_cast<int32_t>(size);
    m_state = kLoaded;
    // The bytes no longer depend on the package, so a mark that would make LoadData zero-fill them
    // is lifted.
    m_notCurrent = 0;
    return true;
}

bool WadElement::Export(const char* path) {
    if (path == nullptr) return false;
    if (QV_OS::MakeDirectories(path, 1) != 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Export", "Failed to create directory (%s)", path);
        return false;
    }
    OSFile file;
    if (file.Open(path, QV_OS::kFileReadWrite) != 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Export", "Failed to open or write WadFile (%s)", path);
        return false;
    }
    // Missing data count as length 0. The export then logs a warning, leaves an empty file and
    // still returns true.
    const uint32_t length = (m_data != nullptr && m_size > 0) ? static_cast<uint32_t>(m_size) : 0;
    if (length == 0) {
        QV_LOG(LL_Warning, "WAD_ELEM", "WadElement::Export", "Exporting empty data. File:%s, Elem:%s", path,
               m_name.c_str());
    } else if (file.Write(m_data, length) != length) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Export", "Failed to open or write WadFile (%s)", path);
        return false;
    }
    // An older, longer file must not keep its tail.
    if (file.SetSize(length) != 0) {
        QV_LOG(LL_Error, "WAD_ELEM", "WadElement::Export", "Failed to open or write WadFile (%s)", path);
        return false;
    }
    return true;
}

// Becomes the owner of buffer and frees the one it replaces. For a compressed element m_size is
// left alone, because packed bytes do not tell their inflated length; it has to be right already.
void WadElement::TakeStoredBytes(uint8_t* buffer, int32_t size) {
    if (m_compressed) {
        std::free(m_packed);
        m_packed = buffer;
        m_storedSize = size;
        m_state = kPacked;
    } else {
        std::free(m_data);
        m_data = buffer;
        m_size = size;
        m_storedSize = size;
        m_state = kLoaded;
    }
}

// The state stays at kPacked after packing, and CommitSaveData later notices the missing data and
// falls back to kEntry.
void WadElement::FreeUncompressedData() {
    std::free(m_data);
    m_data = nullptr;
}

void WadElement::FreeData() {
    std::free(m_data);
    m_data = nullptr;
    // Lowers the state but never raises it, so an element without an entry stays at kNoEntry.
    if (m_state > kEntry) m_state = kEntry;
}

uint8_t* WadElement::TakeData() {
    std::lock_guard<std::mutex> guard(m_loadLock);
    // Pointer and state change under the lock, so a LoadData running at the same time either
    // finishes first or finds no data and reads them again.
    uint8_t* data = std::exchange(m_data, nullptr);
    if (m_state > kEntry) m_state = kEntry;
    return data;
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    if (name.find_first_of("\\:") != std::string::npos) return false;
    size_t start = 0;
    // Compares whole components between slashes: "a/../b" fails at its second one, while "a..b"
    // passes. The loop runs up to start == size so that an empty part behind a final '/' is
    // handled like the others.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}
