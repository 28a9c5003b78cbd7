/*
 * Reads and writes bytes through one stream class that works on a C library file or on memory the
 * caller supplies, and builds the file handling of a table storage on it. Once a memory buffer is
 * set, opening a path does nothing and reads and writes use that buffer. Reads byte by byte go
 * through a block buffer, and a failed file write is remembered in a flag. The storage part joins
 * root and name into a path, takes table names from file names, and ends a save by checking that
 * flag before a temporary file replaces the target.
 */
#include "Platform/QVCommon/libUtils/DataLayer/QVFileBased.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

std::string SlashPath(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

}  // namespace

// ---- CrossPlatformFile --------------------------------------------------------

CrossPlatformFile::~CrossPlatformFile() {
    Close();
    ListEnd();
    // The block buffer outlives Close and is reused by later opens, so it is freed only here.
    // Memory given through SetMemoryBuffer stays the caller's.
    std::free(m_readBuffer);
}

void CrossPlatformFile::SetMemoryBuffer(void* data, int32_t size) {
    // The cast selects the const overload; without it this function would call itself without end.
    SetMemoryBuffer(static_cast<const void*>(data), size);
    // Must follow the shared setup, which clears m_writable to make a const buffer read-only.
    m_writable = static_cast<char*>(data);
}

// The bytes are not copied, so they must outlive their use here. A negative size counts as empty.
void CrossPlatformFile::SetMemoryBuffer(const void* data, int32_t size) {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_buffer = static_cast<const char*>(data);
    m_writable = nullptr;
    m_count = size < 0 ? 0 : size;
    m_position = 0;
    m_memoryMode = true;
    m_writeError = false;
}

// Mode 1 reads an existing file, 3 appends and can read, and any other value creates or empties
// the file. Returns 0 on success and 1 on failure.
int CrossPlatformFile::Open(const std::string& path, int mode) {
    if (m_memoryMode) {
        return 0;
    }
    Close();
    // No text mode on Linux: the format writes "\n" only. "e" keeps the file
    // from programs the process starts.
    const char* cmode = mode == 1 ? "re" : mode == 3 ? "a+e" : "w+e";
    std::string slashed = SlashPath(path);
    m_file = std::fopen(slashed.c_str(), cmode);
    if (m_file == nullptr) {
        std::printf("The file [%s] could not be opened\n", slashed.c_str());
        return 1;
    }
    m_writeError = false;
    // Position equal to count means an empty block, so the first GetByte calls Fill.
    m_position = 0;
    m_count = 0;
    if (mode == 1 && m_readBuffer == nullptr) {
        m_readBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(m_bufferSize)));
        if (m_readBuffer == nullptr) {
            std::printf("Failed to allocate file read buffer.\n");
            std::fclose(m_file);
            m_file = nullptr;
            return 1;
        }
    }
    m_buffer = m_readBuffer;
    return 0;
}

int CrossPlatformFile::Close() {
    if (m_memoryMode) {
        m_buffer = nullptr;
        m_writable = nullptr;
    } else if (m_file != nullptr) {
        // Closing flushes what the C library still holds, so a full disk may show up only here.
        // The result stays 0; the failure is kept in m_writeError.
        if (std::fclose(m_file) != 0) {
            m_writeError = true;
        }
        m_file = nullptr;
    }
    m_position = 0;
    m_count = 0;
    return 0;
}

bool CrossPlatformFile::AtEnd() const {
    if (m_memoryMode) {
        return m_position >= m_count;
    }
    // The C library sets its end mark only when a read runs into the end. A file of exactly one
    // block is therefore not at its end after its last byte, and the next GetByte returns -1.
    return (m_file == nullptr || std::feof(m_file)) && m_position >= m_count;
}

// Reads the next block into the read buffer; false when nothing came.
bool CrossPlatformFile::Fill() {
    if (m_memoryMode || m_file == nullptr || m_readBuffer == nullptr || std::feof(m_file)) {
        return false;
    }
    size_t got = std::fread(m_readBuffer, 1, static_cast<size_t>(m_bufferSize), m_file);
    m_buffer = m_readBuffer;
    m_position = 0;
    // The new block overwrites the old one. When nothing came, the count is 0 and the buffer reads
    // as empty.
    m_count = static_cast<int32_t>(got);
    return got > 0;
}

int CrossPlatformFile::GetByte() {
    if (m_position >= m_count && !Fill()) {
        return -1;
    }
    if (m_buffer == nullptr) {
        return -1;
    }
    // Going through unsigned char keeps byte 0xFF as 255, distinct from the -1 that means no byte.
    return static_cast<unsigned char>(m_buffer[m_position++]);
}

int8_t CrossPlatformFile::ReadByte() {
    int c = GetByte();
    // The end of the data gives 0, just like a stored zero byte, so a caller that must tell them
    // apart needs GetByte or AtEnd.
    return c < 0 ? 0 : static_cast<int8_t>(c);
}

void CrossPlatformFile::UnreadByte() {
    // Goes back only within the current block. One step right after a successful GetByte works,
    // since that call left the position at 1 or more.
    if (m_position > 0) {
        --m_position;
    }
}

int32_t CrossPlatformFile::Read(void* destination, int32_t count) {
    if (count < 0) {
        return -1;
    }
    if (m_memoryMode) {
        if (m_buffer == nullptr || m_position >= m_count) {
            return -1;
        }
        // Gives what is left when less than asked for: with 8 bytes, position 5 and count 10, n is
        // 3. The next call returns -1.
        int32_t n = count < m_count - m_position ? count : m_count - m_position;
        std::memcpy(destination, m_buffer + m_position, static_cast<size_t>(n));
        m_position += n;
        return n;
    }
    if (m_file == nullptr || std::feof(m_file)) {
        return -1;
    }
    // Reads from the file itself, not from the block buffer, so the data starts after the last
    // block that Fill fetched.
    return static_cast<int32_t>(std::fread(destination, 1, static_cast<size_t>(count), m_file));
}

int CrossPlatformFile::Refill(bool force) {
    if (m_memoryMode || m_file == nullptr || std::feof(m_file)) {
        return 0;
    }
    // With force, unread bytes of the block are dropped and replaced by the next block.
    if (m_position < m_count && !force) {
        return 0;
    }
    Fill();
    return 0;
}

int CrossPlatformFile::WriteData(const void* data, int32_t count) {
    if (count < 0) {
        return 1;
    }
    if (m_memoryMode) {
        // In memory mode m_count is the capacity, and a write fits whole or is refused: at
        // position 90 of 100, 10 bytes go in and 11 do not.
        if (m_writable == nullptr || m_count - m_position < count) {
            std::printf("ERROR: CrossPlatformFile::WriteData:  Ran out of Buffer Space in Memory Buffer.");
            return 1;
        }
        std::memcpy(m_writable + m_position, data, static_cast<size_t>(count));
        m_position += count;
        return 0;
    }
    if (m_file == nullptr) {
        return 1;
    }
    size_t written = std::fwrite(data, 1, static_cast<size_t>(count), m_file);
    if (written != static_cast<size_t>(count)) {
        // A short write, such as 3 of 10 bytes, still returns 0, so only this flag tells a save
        // that the file is incomplete.
        m_writeError = true;
    }
    return written > 0 ? 0 : 1;
}

bool CrossPlatformFile::Sync() {
    if (m_memoryMode || m_file == nullptr) {
        return !m_writeError;
    }
    // The flush must come first: fsync covers only what has already left the C library's buffer.
    if (std::fflush(m_file) != 0 || ::fsync(fileno(m_file)) != 0) {
        m_writeError = true;
    }
    return !m_writeError;
}

bool CrossPlatformFile::FileExists(const std::string& path) {
    std::string slashed = SlashPath(path);
    std::FILE* file = std::fopen(slashed.c_str(), "re");
    if (file == nullptr) {
        std::printf("The file [%s] does not exist (or cannot be accessed)\n", slashed.c_str());
        return false;
    }
    std::fclose(file);
    return true;
}

bool CrossPlatformFile::ListBegin(const std::string& folder, const std::string& pattern) {
    ListEnd();
    // An empty folder is the current one.
    std::string combined = folder.empty() ? pattern : folder + "/" + pattern;
    m_list = QV_OS::FindFirst(combined.c_str());
    if (m_list == nullptr) {
        std::printf("can't list [%s]\n", combined.c_str());
        return false;
    }
    // FindFirst already holds the first entry, so ListNext must hand that out before it advances.
    m_listFirst = true;
    return true;
}

bool CrossPlatformFile::ListNext(std::string& name) {
    while (m_list != nullptr) {
        if (!m_listFirst) {
            m_list = QV_OS::FindNext(m_list);
            if (m_list == nullptr) {
                return false;
            }
        }
        // Cleared before the folder test; otherwise a folder as first entry would be examined
        // again forever.
        m_listFirst = false;
        // Folders carry the directory attribute alone, "." and ".." included
        // (their leading dot would otherwise mark them hidden).
        if (QV_OS::FindIsDirectory(m_list)) {
            continue;
        }
        name = QV_OS::FindGetData(m_list)->name;
        return true;
    }
    return false;
}

int CrossPlatformFile::ListEnd() {
    QV_OS::FindClose(m_list);
    m_list = nullptr;
    m_listFirst = false;
    return 0;
}

// Splits at the last dot, so "a.b.c" gives "a.b" and "c". Without a dot, or with only a leading
// one, base is left alone, so the caller must set it beforehand.
void CrossPlatformFile::SplitExtension(const std::string& name, std::string& base, std::string& extension) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        extension.clear();
        return;
    }
    extension = name.substr(dot + 1);
    if (dot > 0) {
        base = name.substr(0, dot);
    }
}

// An asterisk is a wildcard only as the whole base or the whole extension; "ab*" is compared
// literally. "*.*" also matches a name without a dot, while "*" alone does not match "a.txt".
bool CrossPlatformFile::WildcardMatches(const std::string& pattern, const std::string& name) {
    std::string patternBase = pattern;
    std::string patternExtension;
    std::string nameBase = name;
    std::string nameExtension;
    SplitExtension(pattern, patternBase, patternExtension);
    SplitExtension(name, nameBase, nameExtension);
    if (patternBase != "*" && patternBase != nameBase) {
        return false;
    }
    if (patternExtension != "*" && patternExtension != nameExtension) {
        return false;
    }
    return true;
}

bool CrossPlatformFile::DeleteFile(const std::string& path) {
    return QV_OS::DeleteFile(path.c_str()) == 0;
}

bool CrossPlatformFile::MoveFile(const std::string& from, const std::string& to, bool replace) {
    if (replace) {
        return QV_OS::ReplaceFile(from.c_str(), to.c_str()) == 0;
    }
    return QV_OS::MoveFile(from.c_str(), to.c_str()) == 0;
}

// ---- FileBased ----------------------------------------------------------------

int FileBased::Open(const std::string& root, const std::string& name, const std::string& /*third*/,
                    const std::string& /*fourth*/) {
    m_root = root;
    m_name = name;
    // No separator is added, so root must bring its own: "data/" and "main" give "data/main".
    m_fullPath = root + name;
    if (m_stream.IsMemoryMode()) {
        return 0;
    }
    // The listing only tests that the folder can be read. In layout 2 that folder is the full path
    // itself, otherwise the root.
    if (!m_stream.ListBegin(m_layout == 2 ? m_fullPath : m_root, "*.*")) {
        return 1;
    }
    m_stream.ListEnd();
    return 0;
}

int FileBased::SetName(const std::string& name) {
    m_name = name;
    m_fullPath = m_root + name;
    return 0;
}

bool FileBased::WriteText(const std::string& bytes) {
    return m_stream.WriteData(bytes.data(), static_cast<int32_t>(bytes.size())) == 0;
}

bool FileBased::WriteFieldText(const char* /*channel*/, const char* /*label*/, const DMLField& field) {
    const std::string& text = field.ToStr();
    return m_stream.WriteData(text.data(), static_cast<int32_t>(text.size())) == 0;
}

int FileBased::GetDirectoryListing(DMLTable& table) {
    if (!m_stream.ListBegin(m_fullPath, "*.*")) {
        QV_LOG(LL_Error, "CORE_SEER", "FileBased::GetDirectoryListing", "Failed to get directory listing of [%s]",
               m_fullPath.c_str());
        return 1;
    }
    std::string name;
    // Adds one record per file; "a.x" and "a.y" give two records named "a".
    while (m_stream.ListNext(name)) {
        (*table.AddRecords(1, false))["Name"].SetString(StripExtension(name));
    }
    m_stream.ListEnd();
    return 0;
}

bool FileBased::RootExists() {
    // The root is a folder, which works because fopen on Linux can open a directory for reading.
    return m_stream.FileExists(m_root);
}

std::string FileBased::StripExtension(const std::string& name) {
    // Cuts at the first dot, unlike SplitExtension: "a.b.c" becomes "a". A name without a dot is
    // kept whole.
    return name.substr(0, name.find('.'));
}

bool FileBased::SafeTableName(const std::string& name) {
    // The name must stay a single path component. Backslash is refused because SlashPath would
    // turn it into a separator, and a NUL because it would end the C string early.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// An empty temporary name means there is nothing to move, and only the write result counts.
int FileBased::FinishSave(const std::string& temporary, const std::string& target, const char* place) {
    m_stream.Sync();
    m_stream.Close();
    // Asked after Close, because closing can itself record a failure. On failure the temporary
    // file is deleted and the target keeps its old content.
    if (m_stream.HasWriteError()) {
        QV_LOG(LL_Error, "CORE_SEER", place, "%s: Write failed, the file is not replaced.", target.c_str());
        if (!temporary.empty()) {
            CrossPlatformFile::DeleteFile(temporary);
        }
        return 1;
    }
    if (!temporary.empty() && !CrossPlatformFile::MoveFile(temporary, target, true)) {
        QV_LOG(LL_Error, "CORE_SEER", place, "%s: Could not replace the file.", target.c_str());
        CrossPlatformFile::DeleteFile(temporary);
        return 1;
    }
    return 0;
}
