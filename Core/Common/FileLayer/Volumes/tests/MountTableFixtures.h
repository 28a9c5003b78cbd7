#pragma once
// The mount table object files the tests load, kept in tests/data: two
// directory volumes, "disk0" at "m0/" (priority 0, read-only) and "disk1"
// at "m1/" (priority 1, writable), as a binary object file with flags word
// 15 and as XML. The fixture test proves they are what the saver writes.

#include <string>

#ifndef QV_VOLUMES_TEST_DATA
#error "the test target defines QV_VOLUMES_TEST_DATA"
#endif

namespace voltest {

inline std::string FixturePath(const std::string& name) { return std::string(QV_VOLUMES_TEST_DATA) + "/" + name; }

inline constexpr const char* kBinaryTable = "mounts-binary.bin";
inline constexpr const char* kXmlTable = "mounts.xml";

}  // namespace voltest
