// Replays every checked-in seed and crash input of the fuzz targets through
// their entry functions, so a fault found once stays fixed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput DatagramFuzzEntry
#include "Platform/QVNetwork/libSession/fuzz/DatagramFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput StreamFramerFuzzEntry
#include "Platform/QVNetwork/libSession/fuzz/StreamFramerFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ControlMessageFuzzEntry
#include "Platform/QVNetwork/libSession/fuzz/ControlMessageFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

// Feeds every file under fuzz/<target>/seeds and fuzz/<target>/crashes to
// `entry`; the number of inputs.
size_t Replay(const char* target, int (*entry)(const uint8_t*, size_t)) {
    size_t inputs = 0;
    for (const char* kind : {"seeds", "crashes"}) {
        std::filesystem::path folder = std::filesystem::path(QV_SESSION_FUZZ_DIR) / target / kind;
        if (!std::filesystem::is_directory(folder)) continue;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(file.path().string());
            EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
            ++inputs;
        }
    }
    return inputs;
}

TEST(FuzzSeedReplay, Datagrams) { EXPECT_GT(Replay("qv_datagram_fuzz", &DatagramFuzzEntry), 0u); }
TEST(FuzzSeedReplay, StreamFramer) { EXPECT_GT(Replay("qv_stream_framer_fuzz", &StreamFramerFuzzEntry), 0u); }
TEST(FuzzSeedReplay, ControlMessages) { EXPECT_GT(Replay("qv_control_message_fuzz", &ControlMessageFuzzEntry), 0u); }

}  // namespace
