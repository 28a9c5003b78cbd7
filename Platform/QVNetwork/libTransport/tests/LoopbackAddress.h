#pragma once
// The address network tests bind and connect to.

#include <cstdint>

#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace transporttest {

// 127.0.0.1 with `port` (0: any free port when bound).
inline QVInetAddress Loopback(uint16_t port = 0) {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), port);
    return address;
}

}  // namespace transporttest
