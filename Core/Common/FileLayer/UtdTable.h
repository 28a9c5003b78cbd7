#pragma once
// UtdTable: a package's ".utd" side file as the reader sees it: which
// elements the patcher vouches for, by data offset, stored size and CRC.
//
// The file is a run of 16-byte little-endian records (an ignored word, the
// data offset, the stored size, the CRC); a shorter tail is ignored and a
// later record for one offset replaces an earlier one. Without a side file
// every element counts as current. One thread uses a table at a time.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

class WadElement;

class UtdTable {
public:
    static constexpr uint32_t kRecordSize = 16;

    UtdTable() = default;
    virtual ~UtdTable() = default;

    // Reads the side file; false (and an empty table) when it can't be
    // opened.
    bool Load(const std::string& path);
    // True without a side file; else only when a record at the element's
    // data offset has its stored size and CRC.
    bool IsElementCurrent(const WadElement& element) const;
    void Clear();

    bool IsPresent() const { return m_present; }
    // How many whole records the last Load read (a repeated offset counts
    // each time).
    uint32_t GetLoadedCount() const { return m_loaded; }

private:
    bool m_present = false;
    uint32_t m_loaded = 0;
    // data offset -> (CRC, stored size)
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_records;
};
