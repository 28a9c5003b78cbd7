/*
 * Wraps one handle of the OS layer together with the state needed to use and release it. Both ways
 * of opening close any earlier file first and pass the new handle to Adopt, which records the path
 * and whether writing is refused. The other methods check that state before they call the layer,
 * and Close resets it. A failed open leaves the object closed.
 */
#include "Platform/QVCommon/libKal/OSFile.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

OSFile::~OSFile() { Close(); }

int OSFile::Open(const char* path, int mode) {
    Close();
    return Adopt(QV_OS::OpenFile(path, mode, 1), path, mode);
}

int OSFile::Adopt(int handle, const std::string& path, int mode) {
    if (handle == QV_OS::kInvalidFileHandle) {
        return 1;
    }
    m_handle = handle;
    m_path = path;
    m_readOnly = mode == QV_OS::kFileRead;
    return 0;
}

int OSFile::OpenBeneath(const std::string& root, const std::string& path, int mode) {
    if (root.empty()) return Open(path.c_str(), mode);
    Close();
    std::string base = root;
    std::string full = path;
    for (std::string* text : {&base, &full}) {
        for (char& c : *text) {
            if (c == '\\') c = '/';
        }
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // At least one slash and then a name must follow the root. With root "/a/b/" the base is
    // "/a/b": "/a/b/c" leaves "c", while "/a/bc" has no slash there and "/a/b/" has no name, so
    // both are refused.
    size_t start = base.size();
    while (start < full.size() && full[start] == '/') ++start;
    if (full.compare(0, base.size(), base) != 0 || start == base.size() || start >= full.size()) {
        QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        return 1;
    }
    // The root is the caller's own folder, not a name from outside: it is
    // made when missing (and only then: most opens find it).
    QV_OS::FileHandle handle = QV_OS::OpenFileBeneath(base.c_str(), full.c_str() + start, mode);
    if (handle == QV_OS::kInvalidFileHandle && mode != QV_OS::kFileRead) {
        // Kept because the Exists call may change the last error, and the caller needs the one
        // from the failed open.
        const uint32_t error = QV_OS::GetLastError();
        if (QV_OS::Exists(base.c_str())) {
            QV_OS::SetLastError(error);
        } else {
            QV_OS::MakeDirectories(base.c_str(), 0);
            handle = QV_OS::OpenFileBeneath(base.c_str(), full.c_str() + start, mode);
        }
    }
    return Adopt(handle, path, mode);
}

void OSFile::Close() {
    if (!IsOpen()) {
        return;
    }
    // Unlocking needs the open handle and the length stored by Lock, so it comes before CloseFile.
    // The lock fields are reset below even when it fails; m_path stays, so GetPath still gives the
    // last file's path.
    if (m_locked && QV_OS::UnlockFile(m_handle, m_lockLength) == 0) {
        m_locked = false;
        m_lockLength = 0;
    }
    QV_OS::CloseFile(m_handle);
    m_handle = -1;
    m_locked = false;
    m_readOnly = false;
    m_lockLength = 0;
}

uint32_t OSFile::Read(void* buffer, uint32_t count) {
    return IsOpen() ? QV_OS::ReadFile(m_handle, buffer, count) : 0;
}

uint32_t OSFile::Write(const void* buffer, uint32_t count) {
    return IsOpen() && !m_readOnly ? QV_OS::WriteFile(m_handle, buffer, count) : 0;
}

int64_t OSFile::Seek(int64_t offset, bool* clamped) {
    if (clamped != nullptr) {
        *clamped = false;
    }
    if (!IsOpen()) {
        return -1;
    }
    // Moving to the end yields the size, and the final seek is absolute, so this move doesn't
    // affect the result. In a 100-byte file, offset 150 becomes 100 when read-only and stays 150
    // otherwise.
    const int64_t size = QV_OS::Seek(m_handle, 0, QV_OS::kSeekEnd);
    if (offset > size && m_readOnly) {
        if (clamped != nullptr) {
            *clamped = true;
        }
        offset = size;
    }
    return QV_OS::Seek(m_handle, offset, QV_OS::kSeekBegin);
}

int64_t OSFile::Tell() { return IsOpen() ? QV_OS::Seek(m_handle, 0, QV_OS::kSeekCurrent) : -1; }

uint64_t OSFile::GetSize() {
    return IsOpen() ? static_cast<uint64_t>(QV_OS::GetFileSize(m_handle)) : 0;
}

int OSFile::SetSize(uint64_t size) {
    if (!IsOpen() || m_readOnly) {
        return 1;
    }
    return QV_OS::TruncateFile(m_handle, size) == static_cast<int64_t>(size) ? 0 : 1;
}

bool OSFile::IsEof() {
    if (!IsOpen()) {
        return true;
    }
    return QV_OS::Seek(m_handle, 0, QV_OS::kSeekCurrent) == QV_OS::GetFileSize(m_handle);
}

int OSFile::Lock(bool wait) {
    // The lock doesn't nest: a second Lock before Unlock fails.
    if (!IsOpen() || m_locked) {
        return 1;
    }
    uint64_t length = 0;
    if (QV_OS::LockFile(m_handle, &length, wait ? 1 : 0) != 0) {
        return 1;
    }
    m_locked = true;
    m_lockLength = length;
    return 0;
}

int OSFile::Unlock() {
    // On failure the lock stays recorded, so Unlock can be called again and Close makes another
    // attempt.
    if (!IsOpen() || !m_locked || QV_OS::UnlockFile(m_handle, m_lockLength) != 0) {
        return 1;
    }
    m_locked = false;
    m_lockLength = 0;
    return 0;
}

bool OSFile::Flush() {
    if (!IsOpen() || m_readOnly) {
        return false;
    }
    return QV_OS::FlushFile(m_handle) != 0;
}

uint64_t OSFile::GetWriteTime() {
    QV_OS::FileTimes times;
    if (!IsOpen() || QV_OS::GetFileTimes(m_handle, &times) != 0) {
        return 0;
    }
    return times.lastWrite;
}

uint32_t OSFile::ReadLine(std::string& text, bool& atEnd) {
    atEnd = false;
    text.clear();
    if (!IsOpen()) {
        return 0;
    }
    // Reads a block at a time and moves back behind the line feed, so the
    // next read starts where the line ended.
    char block[256];
    uint32_t total = 0;
    for (;;) {
        const uint32_t got = QV_OS::ReadFile(m_handle, block, sizeof block);
        if (got == 0) {
            // Zero bytes can mean the end or a failed read; comparing position and size tells them
            // apart. A last line that ends in a line feed returns with atEnd false, and the next
            // call returns 0 with atEnd true.
            atEnd = QV_OS::Seek(m_handle, 0, QV_OS::kSeekCurrent) == QV_OS::GetFileSize(m_handle);
            break;
        }
        uint32_t used = 0;
        while (used < got && block[used] != '\n') {
            ++used;
        }
        if (used < got) {
            ++used;  // the line feed belongs to the line
            text.append(block, used);
            total += used;
            if (used < got) {
                // For "ab\ncd" this steps back 2, to the "c". The cast comes before the minus
                // because negating the unsigned 2 would give 4294967294.
                QV_OS::Seek(m_handle, -static_cast<int64_t>(got - used), QV_OS::kSeekCurrent);
            }
            break;
        }
        text.append(block, got);
        total += got;
    }
    // After this, text.size() is one more than the returned count.
    text.push_back('\0');
    return total;
}
