/*
 * Turns a host text into an IPv4 address, trying the numeric form first so that only other texts
 * cost a resolver lookup.
 */
#include "Platform/QVCommon/libHeap/HeapProtocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace HeapProtocol {

bool ResolveIPv4(const char* host, uint32_t& address) {
    if (host == nullptr) return false;
    in_addr numeric{};
    if (inet_pton(AF_INET, host, &numeric) == 1) {
        address = numeric.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // The AF_INET hint makes this a sockaddr_in; the value is copied out before freeaddrinfo
    // releases the list.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace HeapProtocol
