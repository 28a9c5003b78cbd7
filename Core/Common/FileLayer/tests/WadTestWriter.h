#pragma once
// Builds packages for tests, the benchmark and the fuzzer's seeds through the
// package save side (WadElement::CommitSaveData and SaveEntry), the way a
// package writer does: header, then each element's stored bytes behind the
// table, then the entries.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"

namespace wadtest {

struct ElementSpec {
    std::string name;
    std::string data;
    bool compressed = false;
};

// Offset, stored size and CRC of each element written.
struct WrittenElement {
    int32_t offset = 0;
    int32_t storedSize = 0;
    uint32_t crc = 0;
};

// The package bytes; `written` (optional) receives each element's record.
inline std::vector<uint8_t> WritePackage(uint32_t version, uint8_t flags, const std::vector<ElementSpec>& specs,
                                         int compressionType = 3, std::vector<WrittenElement>* written = nullptr) {
    MemoryFile file;
    uint8_t header[14];
    std::memcpy(header, "QVWAD", 5);
    PutLE32(header + 5, version);
    PutLE32(header + 9, static_cast<uint32_t>(specs.size()));
    PutLE8(header + 13, flags);
    const uint32_t tableStart = version == 2 ? 14 : 13;
    file.Write(header, tableStart);

    uint32_t offset = tableStart;
    for (const ElementSpec& spec : specs) offset += WadElement::kEntryFixedSize + spec.name.size() + 1;

    std::vector<WadElement*> elements;
    for (const ElementSpec& spec : specs) {
        auto* data = static_cast<uint8_t*>(std::malloc(spec.data.size() + 1));
        std::memcpy(data, spec.data.data(), spec.data.size());
        auto* element = new WadElement(spec.name, data, static_cast<int32_t>(spec.data.size()), spec.compressed);
        element->SetDataOffset(static_cast<int32_t>(offset));
        uint32_t bytes = 0;
        if (!element->PrepareForSaveData(compressionType) || !element->CommitSaveData(file, &bytes)) std::abort();
        if (written != nullptr) written->push_back({element->GetDataOffset(), element->GetStoredSize(), element->GetCrc()});
        offset += bytes;
        elements.push_back(element);
    }
    file.Seek(tableStart);
    for (WadElement* element : elements) {
        if (!element->SaveEntry(file, version)) std::abort();
        delete element;
    }
    return file.Bytes();
}

// One ".utd" record: an ignored word (0), offset, stored size, CRC.
inline std::string UtdRecord(uint32_t offset, uint32_t storedSize, uint32_t crc) {
    uint8_t record[16] = {};
    PutLE32(record + 4, offset);
    PutLE32(record + 8, storedSize);
    PutLE32(record + 12, crc);
    return std::string(reinterpret_cast<const char*>(record), 16);
}

inline std::string AsText(const std::vector<uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace wadtest
