// The fuzzer's bytes as a package's CRC cache file and version file, loaded;
// then the cache is walked, confirmed, added to and saved, and loaded again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Launcher/Patching/Patcher.h"
#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

namespace {

// A folder of this process's own for the files, emptied after every input
// and removed when the process ends.
char g_folder[] = "/tmp/qv_crc_cache_fuzz.XXXXXX";

void RemoveFolder() { rmdir(g_folder); }

std::string Folder() {
    static const bool made = [] {
        if (mkdtemp(g_folder) == nullptr) std::abort();
        std::atexit(RemoveFolder);
        return true;
    }();
    (void)made;
    return g_folder;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmlfuzz::Quiet();
    Patcher patcher;
    patcher.SetCacheFolder(Folder());
    Write(Folder() + "/VER_Fuzz.dat", data, size);
    const uint32_t version = patcher.LoadVersion("Fuzz");
    Check(size >= 4 || version == Patcher::kNoVersion);

    Write(Folder() + "/CRC_Fuzz.dat", data, size);
    Patcher::CrcCache& cache = patcher.GetCrcCache();
    const bool loaded = cache.LoadCacheFile("Fuzz", Folder()) == 0;
    Check(loaded == (size % 24 == 0 && size <= 192000));
    Check(cache.GetStart() == 0 && cache.GetCount() == (loaded ? size / 24 : 0));
    // Confirm half the records through Find, add one, save, reload.
    for (uint32_t left = cache.GetCount() / 2; left > 0; --left) {
        const uint32_t start = cache.GetStart();
        const uint32_t end = start + cache.GetCount();
        const Patcher::CrcCache::Record record = cache.GetRecord(end - 1);
        const int32_t found = cache.Find(record.nameHash, record.size, record.crc);
        Check(found >= static_cast<int32_t>(start) && found < static_cast<int32_t>(end));
        cache.Confirm(static_cast<uint32_t>(found));
    }
    cache.Add(1, 2, 3, 4);
    Check(cache.GetStart() + cache.GetCount() <= Patcher::CrcCache::kMaxRecords);
    const uint32_t confirmed = cache.GetStart();
    Check(cache.SaveCacheFile("Fuzz", Folder()) == 0);
    Check(cache.LoadCacheFile("Fuzz", Folder()) == 0 && cache.GetCount() == confirmed);
    unlink((Folder() + "/CRC_Fuzz.dat").c_str());
    unlink((Folder() + "/VER_Fuzz.dat").c_str());
    return 0;
}
