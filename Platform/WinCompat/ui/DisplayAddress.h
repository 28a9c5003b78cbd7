#pragma once
// The parts of the display's opening that tests reach directly: the display
// name as libxcb reads it, and the host name lookup, which a test may
// replace (a slow lookup, or an address list of its own choosing).

#include <functional>
#include <string>
#include <vector>

namespace qvui {

// "[protocol/][host]:number[.screen]", read as libxcb reads it: the
// protocol is what comes before the last '/', the host what comes before
// the last ':' after it, the number and screen as strtoul reads them (so
// leading blanks and a sign are taken, and the number is kept as the int
// libxcb keeps); the screen, when there, must run to the end.
struct DisplayName {
    bool hasProtocol = false;
    std::string protocol;
    std::string host;
    int number = 0;
    int screen = 0;
};
bool ParseDisplayName(const std::string& name, DisplayName* parsed);

// One address a host name gave: what socket() and connect() take.
struct LookedUpAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    std::vector<unsigned char> address;  // the sockaddr's bytes
};

// A host name lookup for the TCP port `port`: `host` without brackets, and
// `bracketedV6` when it came as "[literal]" (a numeric IPv6 address only,
// as libxcb asks). False when the name gave no address. It runs on a
// thread of its own and may take as long as the resolver does.
using DisplayLookup =
    std::function<bool(const std::string& host, unsigned short port, bool bracketedV6,
                       std::vector<LookedUpAddress>* addresses)>;

// Replaces the lookup (getaddrinfo) for the probes that start afterwards;
// an empty function restores it. For tests; not while a probe starts.
void SetDisplayLookupForTesting(DisplayLookup lookup);

}  // namespace qvui
