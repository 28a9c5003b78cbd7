#pragma once
// A display at which a program's opening waits for good, for the tests that
// send it a quit request there: either its first connection, on a display
// that never answers (StalledDisplay), or SDL's own opening, behind the
// connection that a forwarding serving one connection at a time answered
// for the window layer's first look (ForwardedDisplay, with an authority
// file of its cookie, relaying to an Xvfb of its own). `Display()` is empty
// when no display number could be had or Xvfb did not start. One thread at
// a time.

#include "Testing/Support/ForwardedDisplay.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

namespace qvtest {

class HeldOpening {
public:
    enum class Where { kFirstConnection, kSdlOpening };

    explicit HeldOpening(Where where) {
        if (where == Where::kFirstConnection) {
            m_stalled.emplace();
            m_display = m_stalled->Name();
            return;
        }
        m_server.emplace();
        if (m_server->Number() < 0) return;
        m_forwarded.emplace(kCookie, m_server->Number(), "", ForwardedDisplay::Serving::kOneAtATime);
        if (m_forwarded->Number() < 0) return;
        m_display = "127.0.0.1:" + std::to_string(m_forwarded->Number());
        m_xauthority = m_dir.Write("xauthority", LocalCookieEntry(m_forwarded->Number(), kCookie));
    }
    HeldOpening(const HeldOpening&) = delete;
    HeldOpening& operator=(const HeldOpening&) = delete;

    // DISPLAY, and the file XAUTHORITY names for it (empty for none).
    const std::string& Display() const { return m_display; }
    const std::string& Xauthority() const { return m_xauthority; }
    // Whether a program's opening waits there now.
    bool Waiting() {
        if (m_stalled) return m_stalled->WaitForClient(std::chrono::milliseconds(0));
        return m_forwarded->Relayed() == 1 && m_forwarded->Waiting() >= 1;
    }

private:
    static constexpr char kCookie[] = "forwarded-cookie";

    TempDir m_dir;
    std::optional<StalledDisplay> m_stalled;
    std::optional<XvfbDisplay> m_server;
    std::optional<ForwardedDisplay> m_forwarded;
    std::string m_display;
    std::string m_xauthority;
};

// The quit requests a program's tests send where its opening waits: each
// of SIGTERM, SIGINT and SIGHUP at each place.
struct SignalWhileOpening {
    const char* name;
    HeldOpening::Where where;
    int signal;
};
inline constexpr SignalWhileOpening kSignalsWhileOpening[] = {
    {"SIGTERM while the first connection waits", HeldOpening::Where::kFirstConnection, SIGTERM},
    {"SIGINT while the first connection waits", HeldOpening::Where::kFirstConnection, SIGINT},
    {"SIGTERM while SDL's opening waits", HeldOpening::Where::kSdlOpening, SIGTERM},
    {"SIGINT while SDL's opening waits", HeldOpening::Where::kSdlOpening, SIGINT},
    {"SIGHUP while the first connection waits", HeldOpening::Where::kFirstConnection, SIGHUP},
    {"SIGHUP while SDL's opening waits", HeldOpening::Where::kSdlOpening, SIGHUP},
};

// How soon a quit request ends a program: the second promised, with a
// generous margin for a loaded machine or a sanitizer build.
inline constexpr std::chrono::seconds kQuitEndsWithin{10};
// How long the X server may take to show a window's frame again after it
// lost it: generous, for a loaded machine.
inline constexpr std::chrono::seconds kShownAgainWithin{20};

}  // namespace qvtest
