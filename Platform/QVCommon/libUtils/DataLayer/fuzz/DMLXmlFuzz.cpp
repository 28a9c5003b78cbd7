// One database of one file loaded from the fuzzer's bytes through the
// resource loader's steps, then dumped.

#include <cstddef>
#include <cstdint>

#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"
#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmlfuzz::Quiet();
    DMLDatabase database;
    LoadDatabaseFromMemory(database, data, size);
    for (DMLTable* table = database.FirstTable(); table != nullptr; table = database.NextTable()) {
        table->ToTableText();
        for (uint32_t i = 0; i < table->Size(); ++i) {
            if (DMLRecord* record = table->GetRecord(i)) {
                dmlfuzz::Exercise(*record);
            }
        }
    }
    return 0;
}
