// A package from the fuzzer's bytes is opened by the writer, one file is
// imported and the package is saved again. When the save succeeds, the new
// package must open and hold every old element whose stored bytes were
// readable, with exactly those bytes; a failed save leaves it unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "BugReport/Dossier/WadConstruct.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

std::string g_folder;

// The temporary folder goes when the program ends.
void RemoveFolder() {
    std::error_code error;
    std::filesystem::remove_all(g_folder, error);
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// The stored bytes of every element of the package at `path` that can be
// read, by name.
std::map<std::string, std::string> StoredBytes(const std::string& path) {
    std::map<std::string, std::string> stored;
    WadFile package(path, "", false);
    if (!package.Open(WadFile::kLoadAlways)) return stored;
    FileDisk file(path, FileDisk::kRead);
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    for (const auto& [name, element] : elements) {
        uint8_t* bytes = nullptr;
        int32_t size = 0;
        if (file.IsOpen() && element->ReadPackedData(file, &bytes, &size)) {
            stored[name] = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
            std::free(bytes);
        }
    }
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temp = std::getenv("TEMP");
    std::string folder = std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/qv_wadconstruct_fuzz.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    g_folder = folder + "/";
    std::atexit(&RemoveFolder);
    SetLogLevel(LL_None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = g_folder + "fuzz.wad";
    const std::string imported = g_folder + "import.txt";
    if (!WriteFile(path, data, size) || !WriteFile(imported, "imported file", 13)) std::abort();

    const std::map<std::string, std::string> before = StoredBytes(path);
    bool saved = false;
    bool opened = false;
    {
        WadConstruct writer(path, "", false);
        opened = writer.Open(WadFile::kLoadAlways);
        if (!writer.Import(imported, "zz_imported", true)) std::abort();
        saved = writer.Save();
    }
    if (saved) {
        const std::map<std::string, std::string> after = StoredBytes(path);
        if (after.count("zz_imported") == 0) std::abort();
        if (opened) {
            for (const auto& [name, bytes] : before) {
                if (name == "zz_imported") continue;
                auto found = after.find(name);
                if (found == after.end() || found->second != bytes) std::abort();
            }
        }
    } else {
        // A failed save leaves the package as it was.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) std::abort();
        std::string now(size + 1, '\0');
        const size_t read = std::fread(now.data(), 1, now.size(), file);
        std::fclose(file);
        if (read != size || std::memcmp(now.data(), data, size) != 0) std::abort();
    }
    std::remove((path + ".temp").c_str());
    std::remove(path.c_str());
    return 0;
}
