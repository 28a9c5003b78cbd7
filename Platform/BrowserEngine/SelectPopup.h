#pragma once
// Drop-down lists of `<select>` elements. Headless Chromium's screencast
// carries no pop-up widget, so a page's list would open unseen and swallow
// the keys. Instead the start-up script of every main frame keeps the list
// to itself: a person's left press on a single-line `<select>` (or Space,
// F4 or Alt+Down with its focus) opens the script's own list below the
// element (above it, or as low as it fits, when the view has no room
// below; never larger than the view, showing as many rows as fit), drawn on
// a canvas with the element's font and colours (white and black when it
// has no background of its own), and reports it through the page binding;
// Up and Down move the highlight, Enter or a press on an option chooses it
// (the script sets the value and fires `input` and `change`, as a choice in
// the native list does), Escape, a press outside the list, a scroll or a
// resize closes it. Only trusted input (a person's, not events a page makes
// itself) opens or steers the list, and the script keeps its own copies of
// every function it calls, taken before the page runs, so that a page that
// replaces prototypes cannot change what it reports. The engine raises the
// pop-up widget's show, size and paint from those reports.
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

// Reads a report of a page shown in `view`; false for anything malformed, a
// rectangle larger than the view, or a picture whose size is not the
// rectangle's (refused from its header, before its pixels are allocated).
bool ParsePopupReport(std::string_view text, const CefRect& view, PopupReport* out);

}  // namespace qvbrowser
