// The parts of the socket layer that are the same on every system: the
// error table, address texts, the adapter walk, the statistics and the
// choice of one resolved address.

#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVNetwork/libSocket/AddressMaskList.h"

namespace QV_OS {

namespace {

struct WinsockMapping {
    int errnoValue;
    int32_t winsockError;
};

// Linux errno -> Winsock. Winsock numbers the socket errors 10000 plus their
// BSD errno; the table spells each one out because Linux numbers them apart.
constexpr WinsockMapping kWinsockTable[] = {
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEWOULDBLOCK},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {EMSGSIZE, WSAEMSGSIZE},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EOPNOTSUPP, ENOSYS},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

SocketStats g_socketStats;
std::atomic<HostResolver*> g_resolver{nullptr};

}  // namespace

int32_t WinsockErrorFromErrno(int errnoValue, bool datagram) {
    // A datagram socket learns of an earlier datagram's refusal on a later
    // call; Winsock reports that as a reset.
    if (errnoValue == ECONNREFUSED && datagram) return WSAECONNRESET;
    for (const WinsockMapping& mapping : kWinsockTable) {
        if (mapping.errnoValue == errnoValue) return mapping.winsockError;
    }
    return errnoValue;
}

SocketStats* GetSocketStats() { return &g_socketStats; }

void ResetSocketStats() {
    g_socketStats.openSockets.store(0);
    g_socketStats.bytesSent.store(0);
    g_socketStats.bytesReceived.store(0);
}

HostResolver* SetHostResolver(HostResolver* resolver) { return g_resolver.exchange(resolver); }

HostResolver* InstalledHostResolver() { return g_resolver.load(); }

int32_t ChooseMacAddress(const AdapterAddressList& adapters, uint8_t out[6], int32_t* error) {
    // The system's adapter buffer holds 16 records; a longer list does not
    // fit and fails the query, as an empty one does.
    constexpr size_t kMaxAdapters = 16;
    if (adapters.empty()) {
        *error = static_cast<int32_t>(ERROR_NO_DATA);
        return 1;
    }
    if (adapters.size() > kMaxAdapters) {
        *error = static_cast<int32_t>(ERROR_BUFFER_OVERFLOW);
        return 1;
    }
    for (const AdapterAddress& adapter : adapters) {
        std::memset(out, 0, 6);
        std::memcpy(out, adapter.bytes, adapter.length < 6 ? adapter.length : 6);
    }
    return 0;
}

int32_t GetMacAddress(uint8_t out[6], int32_t* error) {
    *error = 0;
    AdapterAddressList adapters;
    if (ListAdapters(&adapters) != 0) {
        *error = static_cast<int32_t>(ERROR_NOT_SUPPORTED);
        return 1;
    }
    return ChooseMacAddress(adapters, out, error);
}

int32_t ResolveAddress(const char* name, void* record, uint32_t* length, int32_t family) {
    if (name == nullptr) return -1;
    int32_t error = 0;
    std::unique_ptr<HostAddressList> list = GetHostByName(name, &error, family);
    if (list == nullptr) return error;
    if (family == kAddressFamilyInet && *length >= 16 &&
        ChooseHostAddress(record, *list, false, family) == 0) {
        *length = 16;
        return 0;
    }
    if (list->empty() || list->front().record.empty()) return WSAHOST_NOT_FOUND;
    const std::vector<uint8_t>& first = list->front().record;
    // The caller's record must hold the whole address.
    if (first.size() > *length) return WSAEFAULT;
    std::memcpy(record, first.data(), first.size());
    *length = static_cast<uint32_t>(first.size());
    return 0;
}

}  // namespace QV_OS

int32_t FormatDottedQuad(char* buffer, uint32_t size, uint32_t address, bool memoryOrder) {
    if (size < 16) return -1;
    uint8_t bytes[4];
    if (memoryOrder) {
        std::memcpy(bytes, &address, 4);
    } else {
        bytes[0] = static_cast<uint8_t>(address >> 24);
        bytes[1] = static_cast<uint8_t>(address >> 16);
        bytes[2] = static_cast<uint8_t>(address >> 8);
        bytes[3] = static_cast<uint8_t>(address);
    }
    std::snprintf(buffer, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return 0;
}

uint32_t ParseDottedQuad(const char* text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (text == nullptr || std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    // Numbers above 255 are not refused: their high bits run into the byte
    // before, as the sum shows.
    uint32_t value = (a << 24) + (b << 16) + (c << 8) + d;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    uint32_t network;
    std::memcpy(&network, bytes, 4);
    return network;
}
