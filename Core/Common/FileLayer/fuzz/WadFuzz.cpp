// Opens a package from the fuzzer's bytes and loads every element.
//
// Input: one control byte (bit 7: a ".utd" side file lies beside the package;
// bits 0-1: how many 16-byte side-file records follow), the records, then
// the package bytes. The package is read through an in-memory file; the side
// file is written beside the package path, where the reader looks for it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <unistd.h>

#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"

namespace {

std::string g_folder;
std::string g_packagePath;

// The run leaves the temporary folder as it found it.
void RemoveFolder() {
    unlink((g_packagePath + ".utd").c_str());
    rmdir(g_folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temp = std::getenv("TEMP");
    g_folder = std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/qv_wad_fuzz.XXXXXX";
    if (mkdtemp(g_folder.data()) == nullptr) std::abort();
    g_packagePath = g_folder + "/fuzz.wad";
    std::atexit(&RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool sideFile = (data[0] & 0x80) != 0;
    const size_t sideLength = static_cast<size_t>(data[0] & 0x3) * 16;
    if (size < 1 + sideLength) return 0;
    const std::string utdPath = g_packagePath + ".utd";
    if (sideFile) {
        FILE* utd = std::fopen(utdPath.c_str(), "wb");
        if (utd == nullptr) std::abort();
        std::fwrite(data + 1, 1, sideLength, utd);
        std::fclose(utd);
    } else {
        unlink(utdPath.c_str());
    }

    MemoryFile file(data + 1 + sideLength, size - 1 - sideLength);
    WadFile package(g_packagePath, "", true);
    if (!package.LoadWadHeader(file, WadFile::kLoadAlways)) return 0;
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    for (const auto& [name, element] : elements) {
        SharedPointer<WadElement> loaded;
        if (package.LoadElementData(file, name, loaded) && loaded->GetSize() > 0) {
            // Touch both ends of the data the element claims to hold.
            volatile uint8_t sink = loaded->GetData()[0];
            sink = loaded->GetData()[loaded->GetSize()];
            (void)sink;
        }
    }
    return 0;
}
