#pragma once
// The display's opening within a bound. Xlib waits for an X server's answer
// to a new connection with no time-out, so a server that takes the
// connection and never answers (a stalled forwarded display) would hold the
// opening, and SDL's start with it, for good. ProbeDisplay first makes the
// connection itself, as Xlib finds the display's socket (the abstract and
// then the file socket of a local display, TCP port 6000 + n for a host),
// sends X11's connection setup request without authorization and waits for
// the first byte of any answer, at most the bound and no longer than a quit
// request (SIGTERM or SIGINT once a program called UiCloseOnQuitRequest; a
// program that did not keeps their default, which ends it). It uses no
// thread and leaves nothing behind. Only a display that answered is then
// opened by SDL, on the calling thread. A host name is looked up without a
// bound of the probe's own, as Xlib would look it up.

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
