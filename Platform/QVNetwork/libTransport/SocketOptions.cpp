/*
 * Keeps socket settings by number and translates those numbers into QV_OS option kinds. Set and
 * Get work on the record alone, while ApplySocketOption and QuerySocketOption work on a handle and
 * share KindOf for the mapping. A socket object joins the two by storing a value first and
 * applying it afterwards.
 */
#include "Platform/QVNetwork/libTransport/SocketOptions.h"

#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

int32_t SocketOptions::Set(int32_t number, int32_t value) {
    // Flags are reduced to 0 or 1, so 5 is stored as 1; the two buffer sizes below keep the value
    // as given.
    uint8_t flag = value != 0 ? 1 : 0;
    switch (number) {
        case kNonBlocking: nonBlocking = flag; return 0;
        case kOption1: option1 = flag; return 0;
        case kSendBuffer: sendBufferSize = value; return 0;
        case kReceiveBuffer: receiveBufferSize = value; return 0;
        case kReuseAddress: reuseAddress = flag; return 0;
        case kLinger: linger = flag; return 0;
        case kConnected: connected = flag; return 0;
        case kOption7: option7 = flag; return 0;
        default: return 1;
    }
}

int32_t SocketOptions::Get(int32_t number, int32_t* out) const {
    switch (number) {
        case kNonBlocking: *out = nonBlocking; return 0;
        case kOption1: *out = option1; return 0;
        case kSendBuffer: *out = sendBufferSize; return 0;
        case kReceiveBuffer: *out = receiveBufferSize; return 0;
        case kReuseAddress: *out = reuseAddress; return 0;
        case kLinger: *out = linger; return 0;
        case kConnected: *out = connected; return 0;
        case kOption7: *out = option7; return 0;
        default: return 1;
    }
}

namespace {

// The SetSocketOption kind of an option number, or -1 for none.
int32_t KindOf(int32_t number) {
    switch (number) {
        case SocketOptions::kNonBlocking: return QV_OS::kKindNonBlocking;
        // Options 1 and 2 share one system setting, so when both are non-zero the one applied
        // later wins; a loop in ascending order ends with option 2.
        case SocketOptions::kOption1:
        case SocketOptions::kSendBuffer: return QV_OS::kKindSendBuffer;
        case SocketOptions::kReceiveBuffer: return QV_OS::kKindReceiveBuffer;
        case SocketOptions::kReuseAddress: return QV_OS::kKindReuseAddress;
        case SocketOptions::kLinger: return QV_OS::kKindLinger;
        default: return -1;
    }
}

}  // namespace

int32_t ApplySocketOption(int handle, int32_t number, int32_t value, bool datagram) {
    // Tested before KindOf, which has no kind for this option and would make it fail on datagram
    // sockets too.
    if (number == SocketOptions::kConnected) return datagram ? 0 : 1;
    int32_t kind = KindOf(number);
    if (kind < 0) return 1;
    // A buffer size of 0 means "the system's default": nothing to set.
    bool sizeOption = number == SocketOptions::kOption1 || number == SocketOptions::kSendBuffer ||
                      number == SocketOptions::kReceiveBuffer;
    // Returns 1 without a system call, so errno stays as it was; callers that check errno do not
    // see this as an error.
    if (sizeOption && value == 0) return 1;
    return QV_OS::SetSocketOption(handle, kind, value) == 0 ? 0 : 1;
}

int32_t QuerySocketOption(int handle, int32_t number, int32_t* out) {
    int32_t kind = KindOf(number);
    if (kind < 0) return 1;
    if (number == SocketOptions::kOption1) *out = 0;
    return QV_OS::GetSocketOption(handle, kind, out) == 0 ? 0 : 1;
}
