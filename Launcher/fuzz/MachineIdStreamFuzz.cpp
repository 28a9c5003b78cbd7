// The "Data:CRC" stream file of any bytes: a text read from it is 1 to 255
// bytes and writes back into a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Launcher/MachineId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // For half of the inputs byte 1 is taken as a clear length and
    // scrambled into the header, so that the inflating is reached.
    if (size >= 7 && (data[0] & 1) != 0) {
        const uint16_t scrambled = machine_id::ScrambleLength(data[1]);
        bytes[1] = static_cast<char>(scrambled >> 8);
        bytes[3] = static_cast<char>(scrambled & 0xFF);
    }
    std::string text = machine_id::DecodeStreamFile(bytes);
    if (text.empty()) return 0;
    if (text.size() > 255) std::abort();
    if (machine_id::DecodeStreamFile(machine_id::EncodeStreamFile(text, static_cast<uint32_t>(size))) != text) {
        std::abort();
    }
    return 0;
}
