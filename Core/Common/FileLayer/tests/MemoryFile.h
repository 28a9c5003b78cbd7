#pragma once
// An in-memory FileAbstract for tests and the package fuzzer: a byte vector
// with a position, readable and writable, with a settable write time. It
// counts the stream writers' access hooks, and a write budget makes its
// writes come up short once the budget is spent.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/Common/FileLayer/FileAbstract.h"

class MemoryFile : public FileAbstract {
public:
    MemoryFile() = default;
    explicit MemoryFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    MemoryFile(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}

    FileAbstract* Clone() const override { return new MemoryFile(*this); }
    bool IsOpen() const override { return m_open; }
    bool CanRead() const override { return m_open; }
    bool CanWrite() const override { return m_open; }
    uint64_t Tell() override { return m_open ? m_position : static_cast<uint64_t>(-1); }
    uint64_t GetSize() override { return m_open ? m_bytes.size() : static_cast<uint64_t>(-1); }
    int32_t Read(void* buffer, uint32_t count) override {
        if (!m_open || buffer == nullptr) return -1;
        if (count == 0 || m_position >= m_bytes.size()) return 0;
        const size_t n = std::min<size_t>(count, m_bytes.size() - m_position);
        std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void* buffer, uint32_t count) override {
        if (!m_open || buffer == nullptr) return -1;
        if (count == 0) return 0;
        if (count > m_writeBudget) count = static_cast<uint32_t>(m_writeBudget);
        m_writeBudget -= count;
        if (count == 0) return 0;
        if (m_position + count > m_bytes.size()) m_bytes.resize(m_position + count);
        std::memcpy(m_bytes.data() + m_position, buffer, count);
        m_position += count;
        return static_cast<int32_t>(count);
    }
    int32_t Seek(uint32_t position) override {
        if (!m_open) return -1;
        m_position = position;
        return static_cast<int32_t>(position);
    }
    uint64_t SetSize(uint32_t size) override {
        if (!m_open) return static_cast<uint64_t>(-1);
        m_bytes.resize(size);
        m_position = std::min<size_t>(m_position, size);
        return m_bytes.size();
    }
    uint64_t Truncate() override {
        if (!m_open) return 0;
        m_bytes.resize(m_position);
        return m_bytes.size();
    }
    uint64_t GetModifiedTime() override { return m_open ? m_modified : 0; }
    void BeginAccess() override { ++beginAccesses; }
    void EndAccess() override { ++endAccesses; }

    void SetModifiedTime(uint64_t ms) { m_modified = ms; }
    void SetOpen(bool open) { m_open = open; }
    // Bytes that later writes may still store in total; the rest of a write
    // beyond them is dropped and the write reports the shorter count.
    void SetWriteBudget(size_t bytes) { m_writeBudget = bytes; }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

    int beginAccesses = 0;
    int endAccesses = 0;

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
    uint64_t m_modified = 1;
    size_t m_writeBudget = SIZE_MAX;
    bool m_open = true;
};
