// The "Data:CRC" stream file of any bytes: a text read from it is 1 to 255
// bytes and writes back into a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Launcher/MachineId.h"

namespace {

void Check(const std::string& bytes) {
    const std::string text = machine_id::DecodeStreamFile(bytes);
    if (text.empty()) return;
    if (text.size() > 255) std::abort();
    if (machine_id::DecodeStreamFile(machine_id::EncodeStreamFile(text, static_cast<uint32_t>(bytes.size()))) != text) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    Check(bytes);
    // Again with byte 1 taken as a clear length and scrambled into the
    // header, so that random bytes reach the inflating too.
    if (size >= 7) {
        const uint16_t scrambled = machine_id::ScrambleLength(data[1]);
        bytes[1] = static_cast<char>(scrambled >> 8);
        bytes[3] = static_cast<char>(scrambled & 0xFF);
        Check(bytes);
    }
    return 0;
}
