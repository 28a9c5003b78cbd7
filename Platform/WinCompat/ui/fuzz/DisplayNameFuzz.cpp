// Display names from untrusted bytes: the probe's reading against libxcb's
// own (xcb_parse_display), which must agree on every name.

#include "Platform/WinCompat/ui/DisplayAddress.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    // libxcb reads DISPLAY for an empty name; it sees a name up to its
    // first zero byte.
    const std::string seen = name.substr(0, name.find('\0'));
    if (seen.empty()) return 0;
    qvui::DisplayName parsed;
    const bool ours = qvui::ParseDisplayName(name, &parsed);
    char* host = nullptr;
    int number = 0;
    int screen = 0;
    const bool theirs = xcb_parse_display(seen.c_str(), &host, &number, &screen) != 0;
    if (ours != theirs) std::abort();
    if (theirs && (parsed.host != host || parsed.number != number || parsed.screen != screen)) std::abort();
    std::free(host);
    return 0;
}
