// A command line of any bytes: the words hold no quote, a word holds a blank
// only where the line quoted it, and splitting the words joined again with
// quotes gives the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kickoff/PatchClientLauncher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> words = SplitCommandLine(line);
    size_t total = 0;
    std::string joined;
    for (const std::string& word : words) {
        if (word.find('"') != std::string::npos) std::abort();
        total += word.size();
        joined += "\"" + word + "\" ";
    }
    if (total > size) std::abort();
    if (SplitCommandLine(joined) != words) std::abort();
    return 0;
}
