#pragma once
// What the data layer's fuzz targets share: reading every message of a
// buffer the way the binary table storage does, and touching every field of
// what was read (conversions, text forms, a new encoding).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"

namespace dmlfuzz {

// Logging stays off: the fuzzer wants the parser, not the log's formatting.
inline void Quiet() {
    static bool done = [] {
        SetLogLevel(LL_None);
        return true;
    }();
    (void)done;
}

inline void Exercise(DMLRecord& record) {
    for (uint32_t i = 0; i < record.GetFieldCount(); ++i) {
        DMLField& field = record.GetFieldAt(i);
        field.GetGID();
        field.GetInt();
        field.GetUInt();
        field.GetFloat();
        field.GetDouble();
        field.GetUShort();
        field.ToStr();
        field.ToWStr();
        field.ToText(record.GetFieldName(i));
        field.ToTableCell(record.GetFieldName(i), 15);
    }
    std::string out;
    record.Encode(out);
    record.ToBinary(out, nullptr);
}

// Reads messages one after another while each reports its length.
inline void ReadAll(const uint8_t* data, size_t size, const std::function<int(const uint8_t*, uint32_t)>& read) {
    size_t offset = 0;
    while (offset < size) {
        int consumed = read(data + offset, static_cast<uint32_t>(size - offset));
        if (consumed <= 0) {
            break;
        }
        offset += static_cast<size_t>(consumed);
    }
}

}  // namespace dmlfuzz
