// The drop-down list reports of a page's start-up script: the input is the
// report as the page binding hands it over.

#include <cstdint>
#include <string_view>

#include "Platform/BrowserEngine/SelectPopup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qvbrowser::PopupReport report;
    if (!qvbrowser::ParsePopupReport(text, &report) || !report.shown) return 0;
    const size_t bytes = static_cast<size_t>(report.rect.width) * report.rect.height * 4;
    if (report.picture.pixels.size() != bytes) __builtin_trap();
    return 0;
}
