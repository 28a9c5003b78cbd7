/*
 * Serves named elements packed in one file, whose table is read at mount while the contents stay
 * in the package until a handle needs them. Handles on one element share its bytes but keep their
 * own positions. Writes change the element in memory and mark the volume dirty. Dismounting a
 * dirty volume loads every element, compresses where that pays, writes a complete new package
 * beside the old one and swaps it in; a clean volume is simply dropped.
 */
#include "Core/Common/FileLayer/Volumes/VolumeWAD.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Core/Common/FileLayer/Stream.h"
#include "Core/Common/FileLayer/WadCompression.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/NameTree.h"
#include "Core/Common/FileLayer/Volumes/TableBytes.h"
#include "Core/Common/FileLayer/Volumes/WordList.h"
#include "Core/Common/Utility/Hash.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// The bytes of a table entry besides its name.
constexpr uint32_t kEntryFixedSize = 21;
// zlib inflates at most about 1032 bytes from one stored byte.
constexpr uint64_t kMaxInflateRatio = 1032;
// The stored-size field of an element that is not compressed.
constexpr uint32_t kNotCompressed = 0xFFFFFFFF;

}  // namespace

// One packed file: its table fields and, once loaded, its bytes. `compressed` tells how the
// package stores it and `loadedCompressed` which form `data` has now. The two differ once an
// element has been inflated, until SaveElement sets `compressed` anew.
struct VolumeWAD::Element : public SharedObject {
    uint32_t dataOffset = 0;
    // The inflated length. Writes change only `data`; PrepareElement brings this field back in
    // step.
    uint32_t size = 0;
    // Counts only while `compressed` is not 0.
    uint32_t compressedSize = 0;
    uint8_t compressed = 0;
    // Computed by PrepareElement over the bytes in the form they are stored, so over the
    // compressed ones for a compressed element.
    uint32_t crc = 0;
    std::string name;
    // The data as loaded (stored or inflated); `loaded` false when not.
    bool loaded = false;
    std::vector<uint8_t> data;
    bool loadedCompressed = false;
    // PrepareElement has settled on storing the bytes plain. Each change of the data clears it, so
    // the choice is made again for the new content.
    bool storeUncompressed = false;
    // `data` is the only copy of the content, so Close must not release it.
    bool modified = false;

    void Release() {
        loaded = false;
        loadedCompressed = false;
        // Swapping with an empty vector gives the memory back, which clear() need not do. This is
        // only for unmodified elements, whose bytes can be read from the package again.
        std::vector<uint8_t>().swap(data);
    }
};

// Holds a share of the element, with a position that may lie past its end.
struct VolumeWAD::FileHandle : public SharedObject {
    SharedPointer<Element> element;
    uint32_t position = 0;
    bool writable = false;
};

// Each "-u" is followed by a word with comma-separated name patterns that are stored without
// compression; "-c" keeps the compressed form even when it is not smaller.
VolumeWAD::VolumeWAD(const std::string& packagePath, const std::string& options)
    : m_packagePath(packagePath), m_options(options) {
    const WordList words(options);
    for (int index = words.Find("-u", 1, 0); index >= 0; index = words.Find("-u", 1, index + 1)) {
        const std::string list = words.GetWord(index + 1);
        size_t start = 0;
        while (start <= list.size()) {
            // The min turns "no comma left" into the end of the list, so the last pattern is taken
            // too and the next start ends the loop. "a,,b" yields "a" and "b", as the empty piece
            // between the commas is skipped.
            const size_t comma = std::min(list.find(',', start), list.size());
            if (comma > start) m_noCompress.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
    }
    if (words.Find("-c", 0, 0) >= 0) m_storeWhenNotSmaller = false;
}

VolumeWAD::~VolumeWAD() = default;

RegisteredClass* VolumeWAD::StaticClass() { return RegisterClassOnce<VolumeWAD>("VolumeWAD", Volume::StaticClass()); }

RegisteredClass* VolumeWAD::GetClassType() const { return StaticClass(); }

bool VolumeWAD::OnMount(int32_t priority, const std::string& mountPath, int32_t writable) {
    if (!Volume::OnMount(priority, mountPath, writable)) return false;
    FileSystem* fileSystem = FileSystem::GetInstance();
    m_elements.clear();
    m_dirty = false;
    // This comes before the package is opened, as a package missing after a cut write-back may
    // still be had from its ".tmp".
    if (fileSystem != nullptr && TakeWholeTemporary(*fileSystem, writable == 1)) return true;
    if (fileSystem != nullptr) m_package = fileSystem->Open(m_packagePath, writable == 1 ? 2 : 0, 1);
    if (!m_package || !ReadTable()) {
        m_package.reset();
        m_elements.clear();
        // The base class is mounted already at this point, so a failure has to undo that as well.
        Volume::OnDismount();
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::OnMount", "Failed to open the WAD '%s'!", m_packagePath.c_str());
        return false;
    }
    return true;
}

// False sends OnMount on to open the package path itself, so the package and elements taken so far
// are dropped before returning it.
bool VolumeWAD::TakeWholeTemporary(FileSystem& fileSystem, bool writable) {
    // A write-back that had to remove the old package before renaming the
    // new one, cut between the two, leaves the new package whole as ".tmp"
    // (it is complete before the old one goes). Only then is a ".tmp" taken,
    // and only when its table holds.
    const std::string temporary = m_packagePath + ".tmp";
    if (fileSystem.FileExists(m_packagePath) || !fileSystem.FileExists(temporary)) return false;
    m_package = fileSystem.Open(temporary, writable ? 2 : 0, 1);
    if (!m_package || !ReadTable()) {
        m_package.reset();
        m_elements.clear();
        return false;
    }
    // A read-only volume reads it where it is; a writable one gives it the
    // package's name and opens it there (a volume's handle may name its file).
    if (writable) {
        m_package.reset();
        if (fileSystem.Rename(temporary, m_packagePath)) m_package = fileSystem.Open(m_packagePath, 2, 1);
        if (!m_package) {
            m_elements.clear();
            return false;
        }
    }
    QV_LOG(LL_Status, "CORE_SEER", "VolumeWAD::OnMount", "The WAD '%s' was missing; its whole '%s' is taken",
           m_packagePath.c_str(), temporary.c_str());
    return true;
}

// Counts, lengths and offsets come from the file, so they are checked against the package's size
// before use. A false return can leave some entries in m_elements; both callers clear them.
bool VolumeWAD::ReadTable() {
    const uint64_t packageSize = m_package->GetSize();
    // A package of 0 bytes is a valid one without elements.
    if (packageSize == 0) return true;
    // Element offsets are 32-bit, so a larger package could not be addressed.
    if (packageSize >= 0xFFFFFFFFull) return false;
    try {
        Stream stream(m_package);
        stream.Rewind();
        char magic[5];
        stream.Read(magic, 5);
        if (std::memcmp(magic, "QVWAD", 5) != 0) return false;
        uint32_t version = 0;
        stream >> version;
        if (version != 1 && version != 2) return true;
        uint32_t count = 0;
        stream >> count;
        // Version 2 has one more byte between the count and the entries, read only to step past
        // it.
        if (version == 2) {
            uint8_t flags = 0;
            stream >> flags;
        }
        // Every entry takes at least its fixed part and one name byte.
        if (count > (packageSize - stream.Tell()) / (kEntryFixedSize + 1)) return false;
        // The check above bounds this loop by the bytes that are left: 220 of them allow at most
        // 220 / 22 = 10 entries.
        for (uint32_t i = 0; i < count; ++i) {
            SharedPointer<Element> element(new Element());
            uint32_t nameLength = 0;
            // Same order as WritePackage writes: 4 + 4 + 4 + 1 + 4 + 4 bytes make up the 21 of
            // kEntryFixedSize.
            stream >> element->dataOffset >> element->size >> element->compressedSize >> element->compressed >>
                element->crc >> nameLength;
            if (nameLength < 1 || nameLength > kMaxNameLength) return false;
            char name[kMaxNameLength];
            stream.Read(name, nameLength);
            // The name ends at its first 0 byte, or at nameLength when there is none: the four
            // bytes "abc" and 0 give "abc".
            element->name.assign(name, strnlen(name, nameLength));
            // A name the table can't hold again with its 0 byte is refused.
            if (element->name.size() >= kMaxNameLength) return false;
            // The element's bytes lie inside the package and are not too large.
            const uint64_t stored = element->compressed != 0 ? element->compressedSize : element->size;
            // `stored` is 64-bit, so adding it to the offset can't wrap. The ratio test bounds the
            // buffer InflateElement will allocate: 100 stored bytes may claim at most 103,200.
            if (element->size > kMaxElementSize || stored > kMaxElementSize ||
                element->dataOffset + stored > packageSize ||
                (element->compressed != 0 && element->size > stored * kMaxInflateRatio)) {
                return false;
            }
            // Of two entries with the same name, the later one wins.
            m_elements[element->name] = element;
        }
    } catch (const Stream::Error&) {
        // A read past the end of the package arrives here as an exception and fails the table.
        return false;
    }
    return true;
}

// Works in two separate steps: fetch the bytes as stored, then inflate them if asked. An element
// already loaded skips the first, so data changed in memory is not overwritten from the package.
bool VolumeWAD::LoadElement(Element& element, bool inflate) {
    if (!element.loaded) {
        const uint32_t length = element.compressed != 0 ? element.compressedSize : element.size;
        // Read into a local buffer first, so a failed read leaves the element unloaded and a later
        // call can try again.
        std::vector<uint8_t> data;
        data.resize(length);
        if (length != 0) {
            if (m_package->Seek(element.dataOffset) != static_cast<int32_t>(element.dataOffset) ||
                m_package->Read(data.data(), length) != static_cast<int32_t>(length)) {
                QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::LoadElement", "Failed to read element!");
                return false;
            }
        }
        element.data = std::move(data);
        element.loaded = true;
        element.loadedCompressed = element.compressed != 0;
    }
    if (inflate && !InflateElement(element)) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::LoadElement", "Failed to decompress element!");
        return false;
    }
    return true;
}

bool VolumeWAD::InflateElement(Element& element) {
    if (!element.loaded) return false;
    // Plain data needs no work, which lets callers ask for inflating without checking the form
    // first.
    if (!element.loadedCompressed) return true;
    std::vector<uint8_t> inflated(element.size);
    // Goes in as the buffer's size and comes back as the bytes produced. Any length other than the
    // table's is a failure, and the element then keeps its stored bytes.
    uint32_t length = element.size;
    if (!MemInflate(element.data.data(), static_cast<uint32_t>(element.data.size()), inflated.data(), &length) ||
        length != element.size) {
        return false;
    }
    element.data = std::move(inflated);
    element.loadedCompressed = false;
    return true;
}

// Settles the form an element is stored in and makes size, compressedSize and crc agree with it.
// Bytes still compressed from the old package pass through with their table values, and an element
// settled by an earlier, failed write-back is not compressed again.
bool VolumeWAD::PrepareElement(Element& element) {
    if (!element.loaded) return false;
    if (element.loadedCompressed || element.storeUncompressed) return true;
    const auto length = static_cast<uint32_t>(element.data.size());
    element.size = length;
    for (const std::string& pattern : m_noCompress) {
        // A pattern match skips compression altogether, whatever it would save.
        if (WildcardMatch(pattern.c_str(), element.name.c_str())) {
            element.storeUncompressed = true;
            element.crc = Crc32Update(element.data.data(), length, 0);
            return true;
        }
    }
    uint8_t* packed = nullptr;
    uint32_t packedLength = 0;
    // Compression type 3 is zlib level 9.
    const bool deflated = MemDeflate(element.data.data(), length, 3, true, &packed, &packedLength);
    // With 1000 plain bytes, a packed length of 999 is kept and 1000 is not, unless "-c" was
    // given. A failed compression also falls back to the plain bytes, so it does not fail the
    // save.
    if (!deflated || (m_storeWhenNotSmaller && packedLength >= length)) {
        std::free(packed);
        element.storeUncompressed = true;
        element.crc = Crc32Update(element.data.data(), length, 0);
        return true;
    }
    // `size` keeps the plain length set above, which InflateElement needs later; only `data`
    // changes to the packed form.
    element.data.assign(packed, packed + packedLength);
    std::free(packed);
    element.compressedSize = packedLength;
    element.loadedCompressed = true;
    element.crc = Crc32Update(element.data.data(), packedLength, 0);
    return true;
}

// Appends the element at the file's current position and records that place for the table written
// afterwards.
bool VolumeWAD::SaveElement(FileAbstract& file, Element& element) {
    if (!PrepareElement(element)) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::SaveElement", "Failed to compress wad element!");
        return false;
    }
    // From here on the offset refers to the new package, so the element must have been loaded from
    // the old one before; CloseWAD sees to that.
    element.dataOffset = static_cast<uint32_t>(file.Tell());
    element.compressed = element.loadedCompressed ? 1 : 0;
    const auto length = static_cast<uint32_t>(element.data.size());
    if (length != 0 && file.Write(element.data.data(), length) != static_cast<int32_t>(length)) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::SaveElement", "Failed to write out wad element!");
        return false;
    }
    return true;
}

// Writes the header, then the element data behind a gap left for the table, and the table last.
// Offsets, compressed sizes and checksums are known only once SaveElement has run for every
// element.
bool VolumeWAD::WritePackage(FileAbstract& file) {
    TableWriter header;
    header.Bytes("QVWAD", 5);
    header.U32(1);
    header.U32(static_cast<uint32_t>(m_elements.size()));
    uint64_t dataStart = header.Result().size();
    // Each entry takes its fixed part, its name and a 0 byte. A single element "a.txt" puts the
    // data at 13 + 21 + 1 + 5 = 40.
    for (const auto& item : m_elements) dataStart += kEntryFixedSize + 1 + item.first.size();
    if (dataStart >= kMaxElementSize ||
        file.Write(header.Result().data(), static_cast<uint32_t>(header.Result().size())) !=
            static_cast<int32_t>(header.Result().size()) ||
        file.Seek(static_cast<uint32_t>(dataStart)) != static_cast<int32_t>(dataStart)) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Error while writing out WAD!");
        return false;
    }
    for (const auto& item : m_elements) {
        // Element positions are 32-bit: the package must stay below 4 GiB.
        if (file.Tell() + item.second->data.size() >= 0xFFFFFFFFull || !SaveElement(file, *item.second)) {
            QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Failed to save element '%s'", item.first.c_str());
            return false;
        }
    }
    const uint64_t end = file.Tell();
    TableWriter table;
    for (const auto& item : m_elements) {
        const Element& element = *item.second;
        table.U32(element.dataOffset);
        table.U32(element.size);
        // ReadTable ignores this field for a plain element and takes `size` as the stored length.
        table.U32(element.compressed != 0 ? element.compressedSize : kNotCompressed);
        table.U8(element.compressed);
        table.U32(element.crc);
        // The length counts the 0 byte, so "abc" is written as 4. It stays within kMaxNameLength
        // because ReadTable and Open refuse longer names.
        table.U32(static_cast<uint32_t>(element.name.size() + 1));
        table.Bytes(element.name.c_str(), element.name.size() + 1);
    }
    const std::vector<uint8_t>& bytes = table.Result();
    // Truncate cuts at the current position, so it has to come before the seek back. 13 is the
    // header's length, 5 + 4 + 4, where the table starts.
    if (file.Truncate() != end || file.Seek(13) != 13 ||
        (!bytes.empty() &&
         file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != static_cast<int32_t>(bytes.size()))) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Error while writing out WAD!");
        return false;
    }
    file.Flush();
    return true;
}

// The order matters: load everything from the old package, write the new one, close both, then
// swap. m_dirty is cleared only after the swap, so after a failure the next attempt writes again.
bool VolumeWAD::CloseWAD() {
    // All handles end here, even when the steps below fail; later calls with them find nothing.
    m_files.clear();
    if (m_dirty) {
        if (!IsWritable()) {
            QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Wad is dirty, but it's not writable!");
            return false;
        }
        // Saving overwrites the offsets and the old package is closed before the swap, so every
        // element has to be in memory first. Compressed ones stay compressed, which spares
        // inflating and packing them again.
        for (const auto& item : m_elements) {
            if (!LoadElement(*item.second, false)) {
                QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Failed to load element '%s'",
                       item.first.c_str());
                return false;
            }
        }
        FileSystem* fileSystem = FileSystem::GetInstance();
        if (fileSystem == nullptr) return false;
        // The new package goes beside the old one and replaces it only when
        // it is complete; this volume takes no files meanwhile.
        const std::string temporary = m_packagePath + ".tmp";
        // While this is set, Open and Delete refuse, so the file system calls below can't be
        // served by this volume itself.
        m_closing = true;
        SharedPointer<FileAbstract> file = fileSystem->Open(temporary, 1, 0);
        const bool written = file && WritePackage(*file);
        // The new file is closed before it is renamed or deleted.
        file.reset();
        if (!written) {
            fileSystem->Delete(temporary, true);
            m_closing = false;
            return false;
        }
        // The handle on the old package goes before the package is replaced or deleted.
        m_package.reset();
        // One rename over the old package where the volume has one (a disk
        // folder). Elsewhere the old package goes first; a mount after a cut
        // between the two finds the whole ".tmp" and takes it.
        const bool replaced = fileSystem->Replace(temporary, m_packagePath) ||
                              fileSystem->Rename(temporary, m_packagePath) ||
                              (fileSystem->Delete(m_packagePath, true) && fileSystem->Rename(temporary, m_packagePath));
        m_closing = false;
        if (!replaced) {
            QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::CloseWAD", "Error while writing out WAD!");
            // The package is read again from wherever it now is.
            m_package = fileSystem->Open(m_packagePath, 2, 1);
            return false;
        }
        m_dirty = false;
    }
    m_elements.clear();
    m_package.reset();
    return true;
}

// On failure the base class is not dismounted, so the volume stays mounted and the dismount can be
// tried again.
bool VolumeWAD::OnDismount() {
    if (!CloseWAD()) {
        QV_LOG(LL_Error, "CORE_SEER", "VolumeWAD::OnDismount", "Failed to close the WAD '%s'!", m_packagePath.c_str());
        return false;
    }
    return Volume::OnDismount();
}

VolumeWAD::FileHandle* VolumeWAD::FindHandle(Handle handle) {
    auto found = m_files.find(handle);
    return found == m_files.end() ? nullptr : found->second.get();
}

bool VolumeWAD::FileExists(const std::string& path) { return m_elements.count(path) != 0; }

VolumeWAD::Handle VolumeWAD::Open(const std::string& path, int32_t access, int32_t) {
    if (!m_package || m_closing) return 0;
    auto found = m_elements.find(path);
    if (found == m_elements.end()) {
        // A name must fit the table with its 0 byte.
        if (access != 1 || !IsWritable() || path.empty() || path.size() >= kMaxNameLength ||
            path.find('\0') != std::string::npos) {
            return 0;
        }
        // The defaults, size 0 and not compressed, make a new element readable at once:
        // LoadElement gives it an empty buffer without touching the package.
        SharedPointer<Element> element(new Element());
        element->name = path;
        found = m_elements.emplace(path, element).first;
    }
    SharedPointer<FileHandle> file(new FileHandle());
    file->element = found->second;
    // Only access 1 allows Write and Truncate on the handle.
    file->writable = access == 1;
    const Handle handle = HandleOf(file.get());
    m_files[handle] = file;
    return handle;
}

// The copy shares the element but starts at position 0, wherever the original stands.
VolumeWAD::Handle VolumeWAD::Duplicate(Handle handle) {
    FileHandle* original = FindHandle(handle);
    if (original == nullptr) return 0;
    SharedPointer<FileHandle> copy(new FileHandle());
    copy->element = original->element;
    copy->writable = original->writable;
    const Handle duplicate = HandleOf(copy.get());
    m_files[duplicate] = copy;
    return duplicate;
}

// A plain element not yet in memory is read directly from the package, so large ones need not be
// loaded whole. Anything else is loaded and inflated first, and the bytes are copied from memory.
uint32_t VolumeWAD::Read(Handle handle, void* buffer, uint32_t count) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || buffer == nullptr || !m_package) return 0;
    Element& element = *file->element;
    if (!element.loaded && element.compressed == 0) {
        // Straight from the package: the table check keeps this inside it.
        if (file->position >= element.size) return 0;
        // The position is below the size here, so the subtraction can't wrap: size 100, position
        // 90 and count 50 leave 10 bytes.
        count = std::min(count, element.size - file->position);
        const uint32_t at = element.dataOffset + file->position;
        // All elements and handles share m_package and its position, so each read has to seek
        // first.
        if (m_package->Seek(at) != static_cast<int32_t>(at)) return 0;
        const int32_t read = m_package->Read(buffer, count);
        const uint32_t got = read > 0 ? static_cast<uint32_t>(read) : 0;
        file->position += got;
        return got;
    }
    // Starting at or past the end reads nothing, which also keeps the subtraction below from
    // wrapping.
    if (!LoadElement(element, true) || file->position >= element.data.size()) return 0;
    count = std::min<uint32_t>(count, static_cast<uint32_t>(element.data.size()) - file->position);
    std::memcpy(buffer, element.data.data() + file->position, count);
    file->position += count;
    return count;
}

uint32_t VolumeWAD::Write(Handle handle, const void* buffer, uint32_t count) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || !file->writable || !m_package) return 0;
    Element& element = *file->element;
    // Positions count plain bytes, so the data must be inflated before it is changed.
    if (!LoadElement(element, true)) return 0;
    // Added in 64 bits, since a position near 4 GiB plus the count would wrap in 32.
    const uint64_t end = static_cast<uint64_t>(file->position) + count;
    if (end > kMaxElementSize) return 0;
    if (element.data.size() < end) {
        // A gap between the old end and the position is filled with zeros: writing 5 bytes at
        // position 20 of a 10-byte element gives 25 bytes, with 10 to 19 zero.
        element.data.resize(end);
        element.storeUncompressed = false;
    }
    // A null buffer only makes room: the element grows if needed, but existing bytes and the
    // position stay.
    if (buffer != nullptr && count != 0) {
        std::memcpy(element.data.data() + file->position, buffer, count);
        file->position += count;
    }
    // `modified` keeps the data in memory after Close, and m_dirty makes the dismount write a new
    // package.
    element.modified = true;
    element.storeUncompressed = false;
    m_dirty = true;
    return count;
}

bool VolumeWAD::Close(Handle handle) {
    auto found = m_files.find(handle);
    if (found == m_files.end()) return false;
    Element& element = *found->second->element;
    // Another handle still open on the element is not harmed, as its next read loads the bytes
    // again.
    if (!element.modified) element.Release();
    m_files.erase(found);
    return true;
}

// Makes the position the element's length. A position past the end lengthens it with zeros, and a
// length that is already right leaves the volume clean.
uint32_t VolumeWAD::Truncate(Handle handle) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || !file->writable || !m_package) return 0;
    Element& element = *file->element;
    if (!LoadElement(element, true) || file->position > kMaxElementSize) return 0;
    if (file->position != element.data.size()) {
        element.data.resize(file->position);
        element.storeUncompressed = false;
        element.modified = true;
        m_dirty = true;
    }
    return file->position;
}

uint32_t VolumeWAD::GetFileSize(const std::string& path) {
    auto found = m_elements.find(path);
    return found == m_elements.end() ? 0 : found->second->size;
}

uint32_t VolumeWAD::GetSize(Handle handle) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr) return 0;
    Element& element = *file->element;
    // A plain element not in memory answers from the table; otherwise the loaded data counts,
    // which includes writes not saved yet.
    if (!element.loaded && element.compressed == 0) return element.size;
    return m_package && LoadElement(element, true) ? static_cast<uint32_t>(element.data.size()) : 0;
}

uint32_t VolumeWAD::Seek(Handle handle, uint32_t position) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr) return 0;
    // Any position is accepted, even past the end: a read there gives 0 bytes and a write fills
    // the gap.
    file->position = position;
    return position;
}

uint32_t VolumeWAD::Tell(Handle handle) {
    FileHandle* file = FindHandle(handle);
    return file == nullptr ? 0 : file->position;
}

std::vector<std::string> VolumeWAD::Names() const {
    std::vector<std::string> names;
    names.reserve(m_elements.size());
    for (const auto& item : m_elements) names.push_back(item.first);
    return names;
}

bool VolumeWAD::FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                          bool recursive) {
    ListFilesByName(result, Names(), GetMountPath(), directory, pattern, recursive);
    // Names already in the set before the call make this true as well.
    return !result.empty();
}

uint32_t VolumeWAD::GetModifiedTime(Handle handle) {
    FileHandle* file = FindHandle(handle);
    return file == nullptr ? 0 : GetModifiedTimeByPath(file->element->name);
}

// The table holds no times, so every element reports those of the package file.
uint32_t VolumeWAD::GetModifiedTimeByPath(const std::string&) {
    FileSystem* fileSystem = FileSystem::GetInstance();
    return fileSystem == nullptr ? 0 : fileSystem->GetModifiedTime(m_packagePath);
}

uint32_t VolumeWAD::GetCreatedTimeByPath(const std::string&) {
    FileSystem* fileSystem = FileSystem::GetInstance();
    return fileSystem == nullptr ? 0 : fileSystem->GetCreatedTime(m_packagePath);
}

// Folders have no entries of their own: one exists as long as some element's name lies below it.
bool VolumeWAD::IsDirectory(const std::string& path) {
    return std::any_of(m_elements.begin(), m_elements.end(),
                       [&](const auto& item) { return IsBelowFolder(item.first, path); });
}

bool VolumeWAD::FindDirectories(PathSet& result, const std::string& directory, bool recursive) {
    ListFoldersByName(result, Names(), GetMountPath(), directory, recursive);
    return !result.empty();
}

// Removes the element of that name and everything below it as a folder. Only the table in memory
// changes; the bytes leave the package when the dismount rewrites it.
bool VolumeWAD::Delete(const std::string& path, bool) {
    if (!IsWritable() || m_closing) return false;
    bool removed = false;
    for (auto it = m_elements.begin(); it != m_elements.end();) {
        if (IsAtOrBelow(it->first, path)) {
            // erase returns the next element, so the loop must not advance again after a removal.
            it = m_elements.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) m_dirty = true;
    return removed;
}
