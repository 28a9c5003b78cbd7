#pragma once
// Drop-down lists of `<select>` elements. Headless Chromium's screencast
// carries no pop-up widget, so a page's list would open unseen and swallow
// the keys. Instead the start-up script of every main frame keeps the list
// to itself: a left press on a single-line `<select>` (or Space, F4 or
// Alt+Down with its focus) opens the script's own list below the element,
// drawn on a canvas with the element's font and colours (white and black
// when it has no background of its own), and reports it through the
// page binding; Up and Down move the highlight, Enter or a press on an
// option chooses it (the script sets the value and fires `input` and
// `change`, as a choice in the native list does), Escape, a press outside
// the list, a scroll or a resize closes it. The engine raises the pop-up
// widget's show, size and paint from those reports.
//
// A report is "0" (the list closed) or "1x,y,width,height,PNG in base64"
// (the list's place in view coordinates and its picture). It comes from
// the page's process, so it is checked as outside input.

#include <string>
#include <string_view>

#include "Platform/BrowserEngine/FrameDecoder.h"

namespace qvbrowser {

// The part of the start-up script that runs the lists; it expects `send`,
// the page binding's function, in scope.
const char* SelectPopupScript();

struct PopupReport {
    bool shown = false;
    CefRect rect;  // in view coordinates
    Frame picture;  // rect's size
};

// Reads a report; false for anything malformed, a picture whose size is not
// the rectangle's, or a rectangle beyond kMaxFrameSide.
bool ParsePopupReport(std::string_view text, PopupReport* out);

}  // namespace qvbrowser
