// The frame decoder: the input is the PNG inside a screencast frame. A
// decoded frame is compared with the previous input's, as frames are.

#include <cstdint>

#include "Platform/BrowserEngine/FrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qvbrowser::Frame previous;
    qvbrowser::Frame frame;
    if (!qvbrowser::DecodePng(data, size, &frame)) return 0;
    if (frame.pixels.size() != static_cast<size_t>(frame.width) * frame.height * 4) __builtin_trap();
    const CefRect dirty = qvbrowser::ChangedArea(&previous, frame);
    if (dirty.x < 0 || dirty.y < 0 || dirty.x + dirty.width > frame.width || dirty.y + dirty.height > frame.height) {
        __builtin_trap();
    }
    previous = std::move(frame);
    return 0;
}
