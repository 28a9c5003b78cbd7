// A raw SMBIOS table of any bytes: the walk stays inside the table and every
// entry it gives is a baseboard or memory entry of letters, digits and '_'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Launcher/MachineId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The header's length field is made to agree half of the time, so that
    // the walk itself is reached.
    std::vector<uint8_t> raw(data, data + size);
    if (raw.size() >= 9 && (raw[0] & 1) != 0) {
        uint32_t length = static_cast<uint32_t>(raw.size() - 8);
        for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    std::vector<std::string> entries = machine_id::FirmwareStrings(raw.data(), raw.size());
    for (const std::string& entry : entries) {
        size_t colon = entry.find(':');
        std::string prefix = entry.substr(0, colon + 1);
        if (colon == std::string::npos || (prefix != "MOBO:" && prefix != "RAM:") || colon + 1 == entry.size()) {
            std::abort();
        }
        for (size_t i = colon + 1; i < entry.size(); ++i) {
            char c = entry[i];
            bool ok = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!ok) std::abort();
        }
    }
    std::string id = machine_id::HardwareIdText(entries);
    if (id.size() != (entries.empty() ? 14u : 34u)) std::abort();
    return 0;
}
