/*
 * Serves reads by copying from a mapped view at a position of its own. Open takes the view and
 * size from a MappedFile record, and the objects that share the record keep it alive through a
 * counted reference.
 */
#include "Core/Common/FileLayer/Volumes/FileMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Core/Common/FileLayer/Volumes/MappedFile.h"

FileMap::~FileMap() { Close(); }

RegisteredClass* FileMap::StaticClass() { return RegisterClassOnce<FileMap>("FileMap", FileAbstract::StaticClass()); }

RegisteredClass* FileMap::GetClassType() const { return StaticClass(); }

FileAbstract* FileMap::Clone() const { return new (std::nothrow) FileMap(*this); }

int32_t FileMap::Read(void* buffer, uint32_t count) {
    if (!m_mapping || buffer == nullptr) return 0;
    // The position never passes m_size, because Seek clamps it and Read adds only what it copied,
    // so this can't wrap. With size 100, position 90 and count 50, 10 bytes are copied.
    count = std::min(count, m_size - m_position);
    if (count == 0) return 0;
    std::memcpy(buffer, m_view + m_position, count);
    m_position += count;
    return static_cast<int32_t>(count);
}

int32_t FileMap::Seek(uint32_t position) {
    m_position = std::min(position, m_size);
    return static_cast<int32_t>(m_position);
}

uint64_t FileMap::GetModifiedTime() { return m_mapping ? MappedFile::GetModifiedTime(*m_mapping) : 0; }

bool FileMap::Open(const std::string& path) {
    Close();
    m_path = path;
    MappedFile* mapping = MappedFile::Open(path.c_str());
    if (mapping == nullptr) {
        m_path.clear();
        return false;
    }
    // The record must end through MappedFile::Close, so the pointer carries that as its deleter;
    // it runs when the last sharing object lets go.
    m_mapping = SharedPointer<MappedFile>(mapping, [](MappedFile* record) { MappedFile::Close(record); });
    m_view = static_cast<const uint8_t*>(MappedFile::GetData(*mapping));
    m_size = MappedFile::GetSize(*mapping);
    m_position = 0;
    return true;
}

void FileMap::Close() {
    m_mapping.reset();
    m_path.clear();
    m_view = nullptr;
    m_size = 0;
    m_position = 0;
}
