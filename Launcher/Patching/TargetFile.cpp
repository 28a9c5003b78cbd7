// The open target through the OS layer: the download session's check of a
// target it may skip.

#include "Launcher/Patching/TargetFile.h"

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace target_file {

OpenTarget::OpenTarget(const std::string& path) : m_handle(QV_OS::OpenFile(path.c_str(), QV_OS::kFileRead, 1)) {}

OpenTarget::~OpenTarget() {
    // A handle is closed only when the constructor got one; copying is deleted in the header, so
    // no second object can close the same handle again.
    if (m_handle != QV_OS::kInvalidFileHandle) QV_OS::CloseFile(m_handle);
}

bool OpenTarget::IsOpen() const { return m_handle != QV_OS::kInvalidFileHandle; }

int64_t OpenTarget::Size() const { return QV_OS::GetFileSize(m_handle); }

// A checksum that can't be computed answers false just like a different CRC, so an unreadable file
// counts as not matching.
bool OpenTarget::CrcIs(uint32_t expected) const {
    uint32_t crc = 0;
    return QV_OS::ChecksumFile(m_handle, &crc) == 0 && crc == expected;
}

bool OpenTarget::RangeCrcIs(uint32_t offset, uint32_t length, uint32_t expected) const {
    uint32_t crc = 0;
    return QV_OS::ChecksumFileRange(m_handle, offset, length, &crc) == 0 && crc == expected;
}

uint64_t OpenTarget::WriteTime() const {
    QV_OS::FileTimes times;
    return QV_OS::GetFileTimes(m_handle, &times) == 0 ? times.lastWrite : 0;
}

}  // namespace target_file
