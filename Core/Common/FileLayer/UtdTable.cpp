/*
 * Reads a side file into a map keyed by data offset, then checks package elements against that
 * map.
 */
#include "Core/Common/FileLayer/UtdTable.h"

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/WadElement.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"

bool UtdTable::Load(const std::string& path) {
    Clear();
    OSFile file;
    if (file.Open(path.c_str(), QV_OS::kFileRead) != 0) return false;
    uint8_t record[kRecordSize];
    // A short read ends the loop, so a 40-byte file gives two records and its last 8 bytes are
    // dropped.
    while (file.Read(record, kRecordSize) == kRecordSize) {
        m_records[GetLE32(record + 4)] = {GetLE32(record + 12), GetLE32(record + 8)};
        ++m_loaded;
    }
    file.Close();
    // Set even when no record was read: an empty side file then makes every element count as not
    // current, unlike a missing one.
    m_present = true;
    return true;
}

bool UtdTable::IsElementCurrent(const WadElement& element) const {
    if (!m_present) return true;
    auto found = m_records.find(static_cast<uint32_t>(element.GetDataOffset()));
    if (found == m_records.end()) return false;
    return found->second.second == static_cast<uint32_t>(element.GetStoredSize()) &&
           found->second.first == element.GetCrc();
}

void UtdTable::Clear() {
    m_present = false;
    m_loaded = 0;
    m_records.clear();
}
