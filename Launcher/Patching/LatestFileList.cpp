// The latest file list: whether the local copy is current, its load and the
// reading of one file record.

#include "Launcher/Patching/LatestFileList.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace {

constexpr const char* kCategory = "CORE_PATCH_SYS";

uint32_t UIntField(DMLRecord& record, const char* name) {
    const DMLField* field = record.GetField(name);
    return field != nullptr ? field->GetUInt() : 0;
}

std::string TextField(DMLRecord& record, const char* name) {
    const DMLField* field = record.GetField(name);
    return field != nullptr ? field->ToStr() : std::string();
}

}  // namespace

LatestFileList::LatestFileList(MessageManager* catalogue) : m_catalogue(catalogue) {}

void LatestFileList::SplitPath(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        m_folder.clear();
        m_fileName = path;
    } else {
        m_folder = path.substr(0, separator);
        m_fileName = path.substr(separator + 1);
    }
}

void LatestFileList::TakeFile(const std::string& path, uint32_t size, uint32_t crc) {
    SplitPath(path);
    m_size = size;
    m_crc = crc;
}

bool LatestFileList::IsCurrent(const std::string& cacheFolder, uint32_t type, const std::string& name,
                               uint32_t size, uint32_t crc, uint32_t version) {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (!IsSafeRelativeName(relative)) {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::IsCurrent", "Unsafe latest file list name (%s)",
               name.c_str());
        m_loaded = false;
        m_type = type;
        return false;
    }
    if (!m_loaded) {
        const std::string path = cacheFolder + "/" + relative;
        OSFile file;
        if (file.Open(path.c_str(), QV_OS::kFileRead) == 0) {
            uint32_t fileCrc = 0;
            const bool summed = QV_OS::ChecksumFile(file.GetHandle(), &fileCrc) == 0;
            const uint64_t fileSize = file.GetSize();
            file.Close();
            SplitPath(path);
            m_type = type;
            m_size = static_cast<uint32_t>(fileSize);
            m_crc = fileCrc;
            if (summed && fileSize <= UINT32_MAX) {
                Load();
            }
        }
    }
    if (m_loaded && m_type == type && m_size == size && m_crc == crc && m_version == version &&
        m_fileName == relative) {
        m_timeStamp = static_cast<uint64_t>(std::time(nullptr));
        return true;
    }
    m_loaded = false;
    m_type = type;
    return false;
}

bool LatestFileList::Load() {
    m_loaded = false;
    m_database.Clear();
    std::unique_ptr<FileBased> storage;
    if (m_type == kTypeBinary) {
        auto binary = std::make_unique<FileBinary>(m_catalogue);
        binary->SetLayout(1);
        storage = std::move(binary);
    } else if (m_type == kTypeXml) {
        auto xml = std::make_unique<FileXML>();
        xml->SetLayout(1);
        storage = std::move(xml);
    } else {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load", "Unknown latest file list type %u", m_type);
        return false;
    }
    const size_t dot = m_fileName.find_last_of('.');
    const std::string baseName = dot == std::string::npos ? m_fileName : m_fileName.substr(0, dot);
    const std::string root = m_folder.empty() ? std::string() : m_folder + "/";
    // The list is held whole in memory: one larger than the bound is refused
    // before a byte of it is read.
    OSFile file;
    if (file.Open((root + m_fileName).c_str(), QV_OS::kFileRead) == 0) {
        const uint64_t size = file.GetSize();
        file.Close();
        if (size > m_sizeLimit) {
            QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load",
                   "Latest file list (%s) of %llu bytes is past %u bytes", m_fileName.c_str(),
                   static_cast<unsigned long long>(size), m_sizeLimit);
            return false;
        }
    }
    const bool loaded = m_database.OpenStorage(storage.get(), root, baseName, "", "") && m_database.LoadStorage();
    m_database.DetachStorage();
    storage.reset();

    DMLTable* about = m_database.GetTable("About");
    DMLRecord* first = about != nullptr ? about->GetRecord(0) : nullptr;
    if (!loaded || first == nullptr) {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load", "No About record in latest file list (%s)",
               m_fileName.c_str());
        m_database.Clear();
        return false;
    }
    m_version = UIntField(*first, "Version");
    m_loaded = true;
    return true;
}

DMLTable* LatestFileList::GetTable(const std::string& packageName) {
    return m_database.GetTable(packageName);
}

int LatestFileList::ReadEntry(DMLTable& table, uint32_t index, FileListEntry& entry) {
    DMLRecord* record = table.GetRecord(index);
    if (record == nullptr) {
        return 1;
    }
    entry.srcFileName = TextField(*record, "SrcFileName");
    entry.tarFileName = TextField(*record, "TarFileName");
    if (entry.tarFileName.empty()) {
        entry.tarFileName = entry.srcFileName;
    }
    entry.fileType = UIntField(*record, "FileType");
    entry.size = UIntField(*record, "Size");
    entry.headerSize = UIntField(*record, "HeaderSize");
    entry.compressedHeaderSize = UIntField(*record, "CompressedHeaderSize");
    entry.crc = UIntField(*record, "CRC");
    entry.headerCrc = UIntField(*record, "HeaderCRC");
    return 0;
}
