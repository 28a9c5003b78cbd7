// The drop-down list reports of a page's start-up script: the input is the
// report as the page binding hands it over, for a page in a view of
// 1920x1080.

#include <cstdint>
#include <string_view>

#include "Platform/BrowserEngine/SelectPopup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CefRect view(0, 0, 1920, 1080);
    qvbrowser::PopupReport report;
    if (!qvbrowser::ParsePopupReport(text, view, &report) || !report.shown) return 0;
    if (report.rect.width > view.width || report.rect.height > view.height) __builtin_trap();
    const size_t bytes = static_cast<size_t>(report.rect.width) * report.rect.height * 4;
    if (report.picture.pixels.size() != bytes) __builtin_trap();
    return 0;
}
