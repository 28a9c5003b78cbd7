// A decompressed package header from the fuzzer's bytes: the first four
// bytes give the request's size, the next four its HeaderSize, the rest is
// the header. The header check runs over it; a header it passes is read as a
// package table, which must then describe exactly that layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"
#include "Launcher/Patching/DownloadEngines.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetLogLevel(LL_None);
    if (size < 8) return 0;
    const uint32_t requestSize = GetLE32(data);
    const uint32_t headerSize = GetLE32(data + 4);
    // The engine takes a header only when it inflates to exactly HeaderSize.
    if (size - 8 != headerSize) return 0;
    const uint8_t* header = data + 8;
    std::string problem;
    const bool passed = QVHttpFileSession::WadDownloadEngine::CheckHeader(header, headerSize, requestSize, &problem);
    Check(passed == problem.empty());

    MemoryFile file(header, headerSize);
    WadFile package("fuzzed.wad", "./", false);
    const bool loaded = package.LoadWadHeader(file, WadFile::kLoadAlways);
    if (!passed) return 0;

    // What passed the check reads as a table of contiguous elements that
    // fill the request from HeaderSize to its end.
    Check(loaded);
    Check(package.GetHeaderEnd() == headerSize);
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    Check(elements.size() == GetLE32(header + 9));
    uint64_t expected = headerSize;
    for (auto& [name, element] : elements) {
        Check(static_cast<uint32_t>(element->GetDataOffset()) == expected);
        expected += static_cast<uint32_t>(element->GetStoredSize());
    }
    Check(expected == requestSize);
    return 0;
}
