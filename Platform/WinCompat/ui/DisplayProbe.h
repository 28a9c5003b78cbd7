#pragma once
// The display's opening within a bound. Xlib waits for an X server's answer
// to a new connection with no time-out, so a server that takes the
// connection and never answers (a stalled forwarded display) would hold the
// opening, and SDL's start with it, for good. ProbeDisplay first does what
// Xlib's opening (libxcb's) does up to the answer: it reads the display name
// as libxcb does ("[protocol/][host]:number[.screen]", the protocols unix,
// tcp, inet and inet6, "[v6 literal]" hosts), connects where libxcb would
// (the abstract, then the file socket of a local display, TCP on localhost
// for ":n" when neither takes it; each address of a host in turn, a refusal
// moving on to the next), sends X11's connection setup request with the
// authorization libxcb would send (the MIT-MAGIC-COOKIE-1 entry of
// XAUTHORITY's file, else ~/.Xauthority, for that peer and display), and
// waits for the first byte of any answer. The bound covers the connection
// and the answer; a host name's lookup comes before it, without a bound of
// the probe's own (the resolver's time-outs end it, as they end Xlib's).
// Every wait, the lookup's included, also ends at a quit request (SIGTERM or
// SIGINT once a program called UiCloseOnQuitRequest; a program that did not
// keeps their default, which ends it). Only a display that answered is then
// opened by SDL, on the calling thread; a server that closes on a probe
// whose file holds an entry of another kind (XDM-AUTHORIZATION-1, which
// Xlib sends and the probe does not) is left to Xlib as well.
//
// The lookup runs on a detached thread that takes no signals. A probe
// ended by a quit request leaves it behind, still in the resolver: it holds
// only its own shared record and a descriptor, both freed when it ends, and
// touches nothing of the program's, so the program may end meanwhile. The
// socket is closed on every path but the one handed over.

#include <string>

namespace qvui {

enum class DisplayAnswer {
    kAnswered,       // the X server took the connection and answered
    kNotOpened,      // it refused it, or did not answer within the bound
    kQuitRequested,  // a quit request came before the answer
};

// Any thread; returns within `boundMs` after the host name's lookup (at
// once for a quit request that waits already, within milliseconds of one
// that comes). `reason` gets one short clause for kNotOpened. With
// `connection`, an answered probe hands over its open socket there, for the
// caller to close once its own opening is done: an X server whose last
// client leaves resets itself and drops the connections that come
// meanwhile, which would fail an opening made just after the probe's.
DisplayAnswer ProbeDisplay(const std::string& display, int boundMs, std::string* reason,
                           int* connection = nullptr);

}  // namespace qvui
