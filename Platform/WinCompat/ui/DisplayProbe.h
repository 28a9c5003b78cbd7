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
// Every wait, the lookup's included, also ends at a quit request (SIGTERM,
// SIGINT or SIGHUP once a program called UiCloseOnQuitRequest; a program
// that did not keeps their default, which ends it). Only a display that answered is then
// opened by SDL, on a thread of its own watched in the same way
// (RunOnItsOwnThread). A server that refuses the probe (Failed or
// Authenticate, with its reason) refuses Xlib's request as well, which
// carries the same authorization: the probe reports the server's reason, so
// that Xlib never writes it to standard error. A server that closes on, or
// refuses, a probe whose file holds an entry of another kind
// (XDM-AUTHORIZATION-1, which Xlib sends and the probe does not) is left to
// Xlib.
//
// The lookup runs on a thread of its own (RunOnItsOwnThread). A probe ended
// by a quit request leaves it behind, still in the resolver. The socket is
// closed on every path but the one handed over.

#include <functional>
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

// How a step run by RunOnItsOwnThread ended for its caller.
enum class StepEnd {
    kEnded,          // the step returned
    kSilent,         // it used no processor time for the silence bound
    kQuitRequested,  // a quit request came first
};

// Runs a step of the display's opening that may wait inside a library with
// no bound of its own (the host name's lookup, SDL's own connections) on a
// detached thread, and waits for its end, for a quit request, and, with a
// `silenceMs` of 0 or more, for the step to have used no processor time for
// that long. A thread that waits for an X server's answer uses none, so a
// silent step is one whose server stopped answering, while one that gets
// its answers over a slow link, however many it needs, goes on. The thread
// takes only the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT), so that a fault inside it reaches the program's crash
// handling; the program's other signals are served on its other threads.
// A step given up on goes on on its thread, perhaps for good, so it must
// own (share) whatever it touches, touch nothing of the program's and hold
// nothing the program waits for; the program may end meanwhile. A program
// that ends (exit(), main's return) while a step given up on is still under
// way ends with its own status and its streams flushed, but without the
// rest of exit()'s teardown (later exit handlers, static destructors, the
// libraries' own destructors), which would go on beneath that thread.
// Without a thread to be had the step runs here, unbounded, and kEnded.
// Any thread; the step's writes are seen by the caller once it ended.
StepEnd RunOnItsOwnThread(std::function<void()> step, int silenceMs);

}  // namespace qvui
