#pragma once
// Frames as Chromium's screencast sends them: base64 text of a PNG image.
// Decoding gives 8-bit BGRA pixels with straight alpha, rows top-down
// without padding, whatever the PNG's own depth, palette or colour type.
//
// Pure functions without state, callable from any thread. Damaged input
// gives false and leaves the output empty. The header is checked before
// anything the size of the picture is allocated: an image wider or taller
// than kMaxFrameSide (or than the size the caller asks for), or whose data
// is too short to hold that many pixels however well compressed, is
// refused from its header alone.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/BrowserEngine/CefBase.h"

namespace qvbrowser {

inline constexpr int kMaxFrameSide = 8192;

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

bool DecodePng(const uint8_t* data, size_t size, Frame* out);
// The same for a picture that must measure exactly width x height.
bool DecodePngOfSize(const uint8_t* data, size_t size, int width, int height, Frame* out);

// The bounding box of the pixels that differ between two frames: the whole
// of `current` when there is no previous frame or its size differs, empty
// when nothing changed.
CefRect ChangedArea(const Frame* previous, const Frame& current);

}  // namespace qvbrowser
