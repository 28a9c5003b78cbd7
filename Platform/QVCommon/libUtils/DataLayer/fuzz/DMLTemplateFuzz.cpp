// Template-form messages against a fixed template of every type, read one
// after another from the fuzzer's bytes.

#include "Platform/QVCommon/libUtils/DataLayer/fuzz/DMLFuzzSupport.h"

namespace {

// Built on the first call and shared by every message after it, so all inputs are read against the
// same columns. The object is held by a plain pointer and not deleted, so no destructor runs for
// it at exit.
DMLRecord& Template() {
    static DMLRecord* templ = [] {
        DMLRecord* record = new DMLRecord();
        record->SetHeader(5, 7);
        (*record)["a"].SetInt(0);
        (*record)["b"].SetString("");
        (*record)["c"].SetDouble(0);
        (*record)["c"].SetFlags(DMLField::MOD);  // not transferred
        (*record)["g"].SetInt64(0);
        (*record)["u"].SetUInt(0);
        (*record)["f"].SetFloat(0);
        (*record)["y"].SetByte(0);
        (*record)["z"].SetUByte(0);
        (*record)["s"].SetUShort(0);
        (*record)["w"].SetWString(std::wstring());
        (*record)["locked"].SetInt(0);
        (*record)["locked"].SetFlags(DMLField::XFER | DMLField::LOCK);
        return record;
    }();
    return *templ;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dmlfuzz::Quiet();
    SetService2MessageTypes(1, 2, 3);
    dmlfuzz::ReadAll(data, size, [](const uint8_t* bytes, uint32_t length) {
        DMLRecord record;
        int result = record.FromBinary(bytes, length, &Template());
        dmlfuzz::Exercise(record);
        // ReadAll steps on by this value and stops at zero or less, so a complete message leads to
        // the next one and an incomplete or corrupt one ends the input.
        return result;
    });
    return 0;
}
