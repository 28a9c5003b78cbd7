// Received messages decoded through the catalogue with the four shipped
// modules loaded, one after another as a session's buffer holds them; every
// decoded record is looked up and encoded again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/MessageManager/fuzz/MessageFuzzSupport.h"

namespace {

MessageManager& Catalogue() {
    static MessageManager* catalogue =
        msgfuzz::CatalogueWith({"BaseMessages", "ExtendedBaseMessages", "LoginMessages", "PatchMessages"});
    return *catalogue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgfuzz::Quiet();
    MessageManager& catalogue = Catalogue();
    // Every input starts from the shipped row template: a table description
    // of an earlier input must not decide how this one's rows read.
    static const DMLRecord rowTemplate = *catalogue.GetMessageTemplate(2, GetMsgCustomRecord());
    DMLTable& extended = catalogue.GetMessageTable(2);
    DMLRecord& rows = *extended.GetRecord(GetMsgCustomRecord());
    rows = rowTemplate;
    rows.SetTable(&extended);

    size_t offset = 0;
    while (offset < size) {
        DMLRecord record;
        uint32_t left = static_cast<uint32_t>(size - offset);
        int used = catalogue.MessageFromBinary(record, data + offset, left, 255);
        if (used > static_cast<int>(left)) {
            __builtin_trap();
        }
        catalogue.GetEventName(record);
        catalogue.GetMessageName(record);
        msgfuzz::Exercise(record);
        catalogue.MessageToBinary(record);
        offset += used > 0 ? static_cast<size_t>(used) : 1;
    }
    return 0;
}
