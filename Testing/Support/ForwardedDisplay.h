#pragma once
// A stand-in of ssh's X11 forwarding: a listener on 127.0.0.1, port 6000 + m
// for a free display number m (taken and claimed as UnopenedDisplay does),
// so that "127.0.0.1:m" and "localhost:m" reach it. Like ssh, it reads each
// client's connection setup request and closes the connection at once when
// its MIT-MAGIC-COOKIE-1 is missing or not `cookie`; otherwise it connects
// to the local display `target` (its abstract socket), sends the request
// there with `targetCookie` in place of the client's (no authorization when
// empty) and relays both ways until either side closes.
//
// The forwarding runs in a process of its own whose program name is `ssh`,
// as the real forwarding does: an X server takes a client of that name on
// its local socket for a remote one, and refuses it shared memory. The
// process ends with the object, and with the test's process whatever ends
// it. `Number()` is -1 when no port could be had or the process did not
// start. One thread at a time.

#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

// A slow link: bytes a second each way (0: as fast as the machine goes),
// and a delay each way.
struct LinkSpeed {
    double bytesPerSecond = 0;
    std::chrono::milliseconds delay{0};
};

class ForwardedDisplay {
public:
    enum class Serving {
        kAll,         // every connection at once, as ssh does
        kOneAtATime,  // a later connection waits, unanswered, until the open one closes
    };
    ForwardedDisplay(std::string cookie, int target, std::string targetCookie, Serving serving = Serving::kAll,
                     LinkSpeed link = {});
    ~ForwardedDisplay();
    ForwardedDisplay(const ForwardedDisplay&) = delete;
    ForwardedDisplay& operator=(const ForwardedDisplay&) = delete;

    int Number() const { return m_number; }
    // The forwarding process's id (0 when it did not start).
    int Pid() const { return m_pid; }
    // Connections closed for a missing or wrong cookie, and connections
    // relayed to the target, so far (each counted before the client hears
    // anything of it).
    int Refused() const;
    int Relayed() const;
    // Everything the process reported so far, in order: "accepted",
    // "refused", "relayed" and "closed", one a connection's step.
    std::vector<std::string> Reports() const;

private:
    // Takes in what the process reported so far.
    void Drain() const;

    int m_pid = 0;
    int m_number = -1;
    int m_report = -1;    // the process's reports, read end
    int m_lifeline = -1;  // held open while the object lives
    mutable std::string m_pending;
    mutable std::vector<std::string> m_reports;
};

}  // namespace qvtest
