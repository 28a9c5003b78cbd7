// A one-file binary database read from the fuzzer's bytes with the service 2
// module loaded, then every loaded record is touched and the database saved
// back into memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/MessageManager/fuzz/MessageFuzzSupport.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"

namespace {

MessageManager& Catalogue() {
    static MessageManager* catalogue = msgfuzz::CatalogueWith({"ExtendedBaseMessages"});
    return *catalogue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgfuzz::Quiet();
    MessageManager& catalogue = Catalogue();
    DMLDatabase database;
    {
        FileBinary storage(&catalogue);
        storage.SetLayout(1);
        storage.GetStream().SetMemoryBuffer(static_cast<const void*>(data), static_cast<int32_t>(size));
        database.OpenStorage(&storage, "", "Fuzzed", "", "");
        database.LoadStorage();
        database.DetachStorage();
    }
    for (DMLTable* table = database.FirstTable(); table != nullptr; table = database.NextTable()) {
        for (uint32_t i = 0; i < table->Size(); ++i) {
            msgfuzz::Exercise(*table->GetRecord(i));
        }
    }
    // Written back into a block of its own; a save may run out of room.
    std::string block(size * 2 + 4096, '\0');
    FileBinary writer(&catalogue);
    writer.SetLayout(1);
    writer.GetStream().SetMemoryBuffer(static_cast<void*>(block.data()), static_cast<int32_t>(block.size()));
    if (database.OpenStorage(&writer, "", "Fuzzed", "", "")) {
        database.SaveStorage();
    }
    database.DetachStorage();
    return 0;
}
