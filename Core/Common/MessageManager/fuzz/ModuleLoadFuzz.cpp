// Module bytes through the resource loader's steps into a fresh catalogue;
// whatever loaded is looked up and its templates encode and decode.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/MessageManager/fuzz/MessageFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgfuzz::Quiet();
    // A new catalogue for each input, so no service loaded by an earlier one is still there to
    // refuse or hide this one.
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    // The result is not looked at: a module refused halfway can leave a loaded service behind, and
    // the loop below visits that too.
    catalogue.LoadMessageModuleFromMemory("Fuzzed", data, size);
    for (uint32_t service = 1; service < MessageManager::kServiceCount; ++service) {
        if (!catalogue.IsServiceLoaded(service)) {
            continue;
        }
        DMLTable& table = catalogue.GetMessageTable(service);
        // Starts at 0 to take in the empty records at index 0 and in the gaps.
        for (uint32_t type = 0; type < table.Size(); ++type) {
            catalogue.GetMessageName(service, type);
            catalogue.GetEventName(service, type);
            DMLRecord record(*catalogue.GetMessageTemplate(service, type));
            std::string bytes = catalogue.MessageToBinary(record);
            DMLRecord decoded;
            catalogue.MessageFromBinary(decoded, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()), 255);
            msgfuzz::Exercise(decoded);
        }
    }
    // These numbers live outside the catalogue and would carry over into the next input.
    SetService2MessageTypes(0, 0, 0);
    return 0;
}
