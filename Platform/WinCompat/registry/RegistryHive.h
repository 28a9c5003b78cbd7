#pragma once
// The text form of one hive file, apart from the file handling so that tests
// and the fuzz target reach it directly.
//
// A file is lines: "[key path]" opens a key, "\"name\"=sz:\"bytes\"" and
// "\"name\"=dword:xxxxxxxx" are values of the key above them, empty lines and
// lines starting with '#' are skipped. In key paths, names and string bytes
// a backslash, quote, bracket, control byte or DEL is written "\xHH".

#include <cstdint>
#include <map>
#include <string>

namespace registry {

struct HiveValue {
    std::string name;  // as first written
    uint32_t type = 0;
    std::string bytes;
};

struct HiveKey {
    std::string path;  // as first written
    // By lower-case name.
    std::map<std::string, HiveValue> values;
};

struct Hive {
    // By lower-case path.
    std::map<std::string, HiveKey> keys;
};

// ASCII lower case, the comparison form of names.
std::string LowerName(const std::string& name);
// Reads `text` into `hive` (emptied first). False, with `hive` empty, when
// any line does not parse.
bool ParseHive(const std::string& text, Hive* hive);
// The file text of `hive`; ParseHive reads it back to the same hive.
std::string FormatHive(const Hive& hive);

// "Intel64 Family %d Model %d Stepping %d" from the first processor of a
// /proc/cpuinfo text; empty when a field is missing.
std::string CpuIdentifierFromCpuInfo(const std::string& text);

}  // namespace registry
