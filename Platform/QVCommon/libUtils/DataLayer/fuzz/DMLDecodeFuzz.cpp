// The record form (Decode) read one message after another from the
// fuzzer's bytes.

#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmlfuzz::Quiet();
    dmlfuzz::ReadAll(data, size, [](const uint8_t* bytes, uint32_t length) {
        DMLRecord record;
        int result = record.Decode(bytes, length);
        dmlfuzz::Exercise(record);
        return result;
    });
    return 0;
}
