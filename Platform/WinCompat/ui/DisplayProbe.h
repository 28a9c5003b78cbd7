#pragma once
// The display's opening within a bound. Xlib waits for an X server's answer
// to a new connection with no time-out, so a server that takes the
// connection and never answers (a stalled forwarded display) would hold the
// opening, and SDL's start with it, for good. ProbeDisplay opens the display
// once with Xlib on a thread of its own and closes it again, while the
// calling thread waits for that at most the bound and no longer than a quit
// request (SIGTERM or SIGINT once a program called UiCloseOnQuitRequest; a
// program that did not keeps their default, which ends it). Only a display
// that answered is then opened by SDL, on the calling thread, so SDL's video
// stays on the thread that asked for it. A probe that did not answer in
// time is left waiting: its thread holds what it uses, and the display is
// not used by the process after it.

#include <string>

namespace qvui {

enum class DisplayAnswer {
    kAnswered,       // the X server took the connection and answered
    kNotOpened,      // it refused it, or did not answer within the bound
    kQuitRequested,  // a quit request came before the answer
};

// Any thread; returns within `boundMs` (or at once for a quit request that
// waits already). `reason` gets one short clause for kNotOpened.
DisplayAnswer ProbeDisplay(const std::string& display, int boundMs, std::string* reason);

}  // namespace qvui
