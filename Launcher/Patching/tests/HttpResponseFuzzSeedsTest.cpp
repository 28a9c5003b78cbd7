// Replays the checked-in seeds (and any crash inputs kept beside them) of
// the HTTP response fuzz target through its entry function.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(HttpResponseFuzzSeedsTest, EverySeedRunsThroughTheEntry) {
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QV_HTTP_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            << entry.path();
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
}

}  // namespace
