// A downloaded latest list from the fuzzer's bytes, loaded as a binary list
// and as an XML list from the cache folder, then every file record of every
// table read.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Core/Common/MessageManager/fuzz/MessageFuzzSupport.h"
#include "Launcher/Patching/LatestFileList.h"

namespace {

MessageManager& Catalogue() {
    static MessageManager* catalogue = msgfuzz::CatalogueWith({"ExtendedBaseMessages"});
    return *catalogue;
}

// A folder of this process's own for the files, emptied after every input
// and removed when the process ends.
char g_folder[] = "/tmp/qv_latest_list_fuzz.XXXXXX";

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

void LoadAndRead(uint32_t type, const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = Folder() + "/" + name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LatestFileList list(&Catalogue());
    list.SetType(type);
    list.TakeFile(path, static_cast<uint32_t>(size), 0);
    if (list.Load()) {
        DMLDatabase& database = list.GetDatabase();
        for (DMLTable* table = database.FirstTable(); table != nullptr; table = database.NextTable()) {
            FileListEntry entry;
            uint32_t index = 0;
            while (LatestFileList::ReadEntry(*table, index, entry) == 0) ++index;
            if (index != LatestFileList::EntryCount(*table)) std::abort();
        }
    }
    unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgfuzz::Quiet();
    LoadAndRead(LatestFileList::kTypeBinary, "List.bin", data, size);
    LoadAndRead(LatestFileList::kTypeXml, "List.xml", data, size);
    return 0;
}
