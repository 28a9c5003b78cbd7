// Self-describing messages of service 2 (raw records and custom
// dictionaries) read one after another from the fuzzer's bytes.

#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmlfuzz::Quiet();
    SetService2MessageTypes(1, 2, 3);
    DMLRecord description;
    dmlfuzz::ReadAll(data, size, [&](const uint8_t* bytes, uint32_t length) {
        DMLRecord record;
        // A dictionary becomes the template of the custom records after it,
        // as a receiver of a transmitted table uses it.
        int result = record.FromBinary(bytes, length, &description);
        if (record.GetService() == 2 && record.GetMessageType() == 2) {
            description = record;
            description.RemoveField(DMLFieldName("_TargetTable"));
        }
        dmlfuzz::Exercise(record);
        return result;
    });
    return 0;
}
