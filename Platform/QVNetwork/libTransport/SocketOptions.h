#pragma once
// SocketOptions: the per-socket settings that connectors hand to a new
// socket and that the socket objects apply to their handle. Options are
// addressed by number: 0 non-blocking, 1 (applied as the send buffer size),
// 2 send buffer size, 3 receive buffer size, 4 address reuse, 5 linger,
// 6 connected (UDP: send without a destination), 7 (not applied by the
// sockets; the client session's UDP open turns broadcast on for it).
// A plain value: copy it freely.

#include <cstdint>

struct SocketOptions {
    static constexpr int32_t kNonBlocking = 0;
    static constexpr int32_t kOption1 = 1;
    static constexpr int32_t kSendBuffer = 2;
    static constexpr int32_t kReceiveBuffer = 3;
    static constexpr int32_t kReuseAddress = 4;
    static constexpr int32_t kLinger = 5;
    static constexpr int32_t kConnected = 6;
    static constexpr int32_t kOption7 = 7;
    static constexpr int32_t kCount = 8;

    // Stores the value (flags as value != 0): 0, or 1 for a number above 7.
    int32_t Set(int32_t number, int32_t value);
    // The stored value (a flag as 0 or 1): 0, or 1 for a number above 7.
    int32_t Get(int32_t number, int32_t* out) const;

    uint8_t nonBlocking = 1;
    uint8_t option1 = 0;
    uint8_t reuseAddress = 0;
    int32_t linger = 0;
    int32_t sendBufferSize = 0;
    int32_t receiveBufferSize = 0;
    uint8_t connected = 0;
    uint8_t option7 = 0;
};

// Applies one option to a handle (QV_OS::SetSocketOption): 0 non-blocking;
// 1 and 2 the send buffer and 3 the receive buffer, each only when the
// value is non-zero; 4 address reuse; 5 linger. Option 6 fails on a stream
// and succeeds without a system call on a datagram socket; 7 fails. 0 or 1.
int32_t ApplySocketOption(int handle, int32_t number, int32_t value, bool datagram);
// The live value of an option, numbers mapped as above (option 1 writes 0
// first, then reads the send buffer size). 0, or 1 when it can't be read.
int32_t QuerySocketOption(int handle, int32_t number, int32_t* out);
