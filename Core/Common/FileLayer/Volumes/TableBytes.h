#pragma once
// Little-endian table fields in memory, for the volumes that read and write
// the tables of their container files. A TableReader never reads outside its
// bytes: a field that does not fit fails and leaves the reader failed.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"

class TableReader {
public:
    TableReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool U8(uint8_t& value) {
        if (!Take(1)) return false;
        value = m_data[m_position - 1];
        return true;
    }
    bool U16(uint16_t& value) {
        if (!Take(2)) return false;
        value = GetLE16(m_data + m_position - 2);
        return true;
    }
    bool U32(uint32_t& value) {
        if (!Take(4)) return false;
        value = GetLE32(m_data + m_position - 4);
        return true;
    }
    bool Bytes(std::string& value, size_t count) {
        if (!Take(count)) return false;
        value.assign(reinterpret_cast<const char*>(m_data + m_position - count), count);
        return true;
    }
    size_t Left() const { return m_size - m_position; }
    size_t Position() const { return m_position; }

private:
    bool Take(size_t count) {
        if (count > m_size - m_position) return false;
        m_position += count;
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

class TableWriter {
public:
    void U8(uint8_t value) { m_bytes.push_back(value); }
    void U16(uint16_t value) {
        uint8_t bytes[2];
        PutLE16(bytes, value);
        m_bytes.insert(m_bytes.end(), bytes, bytes + 2);
    }
    void U32(uint32_t value) {
        uint8_t bytes[4];
        PutLE32(bytes, value);
        m_bytes.insert(m_bytes.end(), bytes, bytes + 4);
    }
    void Bytes(const void* data, size_t count) {
        const auto* begin = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), begin, begin + count);
    }
    const std::vector<uint8_t>& Result() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};
