// The render side's channel as PageHost runs it: the input is what the
// browser side writes (NUL-ended JSON messages carrying navigations, focus
// reports and pages' calls), split at an input-chosen point into two reads.
// Whatever PageHost sends back must be JSON.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "PageHost/QVCEFAppRenderer.h"
#include "Platform/BrowserEngine/RenderSide.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = data[0] % size;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    qvbrowser::RenderSide side(new QVCEFAppRenderer, [](const std::string& message) {
        if (!nlohmann::json::accept(message)) __builtin_trap();
    });
    side.Start("renderer");
    qvbrowser::ChannelReader reader;
    auto handle = [&side](std::string&& message) { side.Handle(message); };
    if (reader.Feed(bytes.substr(0, split), handle)) reader.Feed(bytes.substr(std::min(split, bytes.size())), handle);
    return 0;
}
