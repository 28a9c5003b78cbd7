// The "Data:CRC" stream file of any bytes: a text read from it is 1 to 255
// bytes and writes back into a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Launcher/MachineId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string text = machine_id::DecodeStreamFile(bytes);
    if (text.empty()) return 0;
    if (text.size() > 255) std::abort();
    if (machine_id::DecodeStreamFile(machine_id::EncodeStreamFile(text, static_cast<uint32_t>(size))) != text) {
        std::abort();
    }
    return 0;
}
