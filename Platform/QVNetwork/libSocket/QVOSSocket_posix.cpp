// The socket layer on Linux: BSD sockets, getaddrinfo and getifaddrs.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace QV_OS {

// Callers use the header's constants without system headers, and the wrappers pass them straight
// to the system, so a mismatch has to stop the build.
static_assert(kAddressFamilyInet == AF_INET && kAddressFamilyUnspec == AF_UNSPEC);
static_assert(kSocketStream == SOCK_STREAM && kSocketDatagram == SOCK_DGRAM);
static_assert(kProtocolTcp == IPPROTO_TCP && kProtocolUdp == IPPROTO_UDP);
static_assert(kSocketLevel == SOL_SOCKET && kOptionReuseAddress == SO_REUSEADDR);
static_assert(kOptionSendBuffer == SO_SNDBUF && kOptionReceiveBuffer == SO_RCVBUF);
static_assert(kOptionTcpNoDelay == TCP_NODELAY && kMessagePeek == MSG_PEEK);
// ResolveAddress and QVInetAddress both rely on an IPv4 record being exactly 16 bytes.
static_assert(sizeof(sockaddr_in) == 16);
// A gather list is handed to sendmsg as it stands.
static_assert(sizeof(SendBuffer) == sizeof(iovec));
// SendV reinterprets a SendBuffer array as iovec, so the field offsets must match as well as the
// total size.
static_assert(offsetof(SendBuffer, data) == offsetof(iovec, iov_base));
static_assert(offsetof(SendBuffer, length) == offsetof(iovec, iov_len));

namespace {

// A handle that cannot be queried, such as kInvalidSocket, counts as not being a datagram socket.
bool IsDatagramSocket(SocketHandle handle) {
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// errno after a failed call, in the Winsock numbering.
int32_t MapLastError(SocketHandle handle) {
    // IsDatagramSocket makes a system call that can overwrite errno, so the original value is kept
    // first.
    int saved = errno;
    // The socket type matters only for a refusal, so other errors skip the extra system call.
    // ECONNREFUSED becomes WSAECONNRESET on a datagram socket and WSAECONNREFUSED on a stream.
    bool datagram = saved == ECONNREFUSED && IsDatagramSocket(handle);
    errno = WinsockErrorFromErrno(saved, datagram);
    return errno;
}

void CountSent(ssize_t count) {
    // A failed call's -1 would turn into 4294967295 in the cast, so only positive counts are
    // added. The 32-bit total wraps around at 4 GiB.
    if (count > 0) GetSocketStats()->bytesSent.fetch_add(static_cast<uint32_t>(count));
}
void CountReceived(ssize_t count) {
    if (count > 0) GetSocketStats()->bytesReceived.fetch_add(static_cast<uint32_t>(count));
}

// Waits (without a time limit) until the socket may be written again.
void WaitWritable(SocketHandle handle) {
    pollfd entry{handle, POLLOUT, 0};
    // One poll lasts at most 100 ms and its result is not used; SendAll simply tries to send again
    // and comes back here while the socket is still full.
    poll(&entry, 1, 100);
}

class SystemResolver : public HostResolver {
public:
    int32_t Resolve(const char* name, int32_t family, HostAddressList* out) override {
        addrinfo hints{};
        // Only the family is restricted. With no socket type given, getaddrinfo can list the same
        // address once for each type, so the output may hold duplicates.
        hints.ai_family = family;
        addrinfo* list = nullptr;
        int result = getaddrinfo(name, nullptr, &hints, &list);
        if (result != 0) return WinsockErrorFromResolverError(result, errno);
        for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            HostAddress address;
            address.family = entry->ai_family;
            // An entry without an address is still added, with an empty record; users of the list
            // must check for that, as ResolveAddress does.
            if (entry->ai_addr != nullptr) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(entry->ai_addr);
                // The bytes are copied because the system's list is freed before the caller sees
                // the result.
                address.record.assign(bytes, bytes + entry->ai_addrlen);
            }
            out->push_back(std::move(address));
        }
        freeaddrinfo(list);
        return 0;
    }
};

}  // namespace

// The system errno is used only for EAI_SYSTEM, where it goes through the ordinary socket table.
// Resolver codes without a case of their own are reported as WSANO_RECOVERY.
int32_t WinsockErrorFromResolverError(int resolverError, int systemErrno) {
    switch (resolverError) {
        case 0: return 0;
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
        case EAI_BADFLAGS: return WSAEINVAL;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        case EAI_OVERFLOW: return WSAEFAULT;
        case EAI_SYSTEM: return WinsockErrorFromErrno(systemErrno);
        default: return WSANO_RECOVERY;
    }
}

// ---------------------------------------------------------------------------
// Sockets.

SocketHandle Socket(int32_t family, int32_t type, int32_t protocol, bool noInherit) {
    // Setting close-on-exec at creation leaves no moment in which another thread could start a
    // program that inherits the handle.
    SocketHandle handle = socket(family, type | (noInherit ? SOCK_CLOEXEC : 0), protocol);
    if (handle < 0) {
        MapLastError(kInvalidSocket);
        return kInvalidSocket;
    }
    // Only a socket that was really created is counted; CloseSocket takes it off again.
    GetSocketStats()->openSockets.fetch_add(1);
    return handle;
}

SocketHandle WSASocket(int32_t family, int32_t type, int32_t protocol, const void*, uint32_t,
                       uint32_t, bool noInherit) {
    return Socket(family, type, protocol, noInherit);
}

int32_t EnumProtocols(const int32_t*, void*, uint32_t*) {
    errno = ENOSYS;
    return -1;
}

int32_t CloseSocket(SocketHandle handle, int32_t how) {
    // The result of shutdown is ignored: it fails on a socket that was never connected, and the
    // handle must be closed in that case too.
    switch (how) {
        case kCloseNoShutdown: break;
        case kCloseShutdownReceive: shutdown(handle, SHUT_RD); break;
        case kCloseShutdownSend: shutdown(handle, SHUT_WR); break;
        default: shutdown(handle, SHUT_RDWR); break;
    }
    if (close(handle) != 0) {
        // The handle is not passed on after close, because its number may already belong to
        // another descriptor.
        MapLastError(kInvalidSocket);
        return -1;
    }
    GetSocketStats()->openSockets.fetch_sub(1);
    return 0;
}

int32_t GetSockName(SocketHandle handle, void* record, uint32_t* length) {
    // The length is the record's capacity on entry and the address's real size on return. It is
    // written back only on success, so a failed call leaves the caller's value alone.
    socklen_t size = *length;
    if (getsockname(handle, static_cast<sockaddr*>(record), &size) != 0) {
        MapLastError(handle);
        return -1;
    }
    *length = size;
    return 0;
}

int32_t GetPeerName(SocketHandle handle, void* record, uint32_t* length) {
    socklen_t size = *length;
    if (getpeername(handle, static_cast<sockaddr*>(record), &size) != 0) {
        MapLastError(handle);
        return -1;
    }
    *length = size;
    return 0;
}

int32_t Connect(SocketHandle handle, const void* record, uint32_t length) {
    // A connect still in progress and a repeated call on it (EINPROGRESS, EALREADY) both map to
    // WSAEWOULDBLOCK, so callers need a single check.
    if (connect(handle, static_cast<const sockaddr*>(record), length) != 0) {
        MapLastError(handle);
        return -1;
    }
    return 0;
}

int32_t Bind(SocketHandle handle, const void* record, uint32_t length) {
    if (bind(handle, static_cast<const sockaddr*>(record), length) != 0) {
        MapLastError(handle);
        return -1;
    }
    return 0;
}

int32_t Listen(SocketHandle handle, int32_t backlog) {
    if (listen(handle, backlog) != 0) {
        MapLastError(handle);
        return -1;
    }
    return 0;
}

SocketHandle Accept(SocketHandle handle, void* record, uint32_t* length) {
    // A caller that does not want the peer's address passes null for both record and length. On
    // Linux the accepted socket does not take over the listener's non-blocking mode, so that must
    // be set separately.
    socklen_t size = length != nullptr ? *length : 0;
    SocketHandle accepted = accept4(handle, static_cast<sockaddr*>(record),
                                    length != nullptr ? &size : nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        MapLastError(handle);
        return kInvalidSocket;
    }
    if (length != nullptr) *length = size;
    // Closing it takes one from the count, so accepting adds one.
    GetSocketStats()->openSockets.fetch_add(1);
    return accepted;
}

int32_t Recv(SocketHandle handle, void* buffer, int32_t size, int32_t flags) {
    // The size must not be negative, since the cast would turn it into a huge length.
    ssize_t count = recv(handle, buffer, static_cast<size_t>(size), flags);
    if (count > 0) {
        CountReceived(count);
        return static_cast<int32_t>(count);
    }
    // Zero bytes for a non-empty request means the peer closed its side. Because 0 already stands
    // for would-block in this layer, the close is reported as a reset.
    if (count == 0 && size > 0) {
        errno = WSAECONNRESET;
        return -1;
    }
    if (count == 0) return 0;
    // The caller sees 0, and errno still holds WSAEWOULDBLOCK.
    if (MapLastError(handle) == WSAEWOULDBLOCK) return 0;
    return -1;
}

int32_t RecvAll(SocketHandle handle, void* buffer, int32_t size, int32_t flags) {
    int32_t total = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (total < size) {
        int32_t count = Recv(handle, bytes + total, size - total, flags);
        if (count > 0) {
            total += count;
            continue;
        }
        // EINTR has no entry in the Winsock table and passes through unchanged, so it can be
        // compared directly after the mapping.
        if (count < 0 && errno == EINTR) continue;
        // The request is never empty inside the loop, so 0 can only mean would-block. On a
        // non-blocking socket, asking for 10 bytes when only 6 are there returns 6 with errno set
        // to WSAECONNRESET.
        if (count == 0) errno = WSAECONNRESET;
        return total > 0 ? total : -1;
    }
    return total;
}

int32_t RecvFrom(SocketHandle handle, void* buffer, int32_t size, int32_t flags, void* record,
                 uint32_t* length) {
    // recvmsg is used because it reports truncation in msg_flags, which plain recvfrom does not.
    iovec piece{buffer, static_cast<size_t>(size)};
    msghdr message{};
    message.msg_name = record;
    message.msg_namelen = length != nullptr ? *length : 0;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t count = recvmsg(handle, &message, flags);
    bool peek = (flags & MSG_PEEK) != 0;
    // The flags are meaningful only after a successful call, hence the test of count first. A
    // 700-byte datagram read into 512 bytes gives 512 for a peek and -1 for a real read.
    if (count >= 0 && (message.msg_flags & MSG_TRUNC) != 0) {
        // Linux cuts a datagram longer than the buffer; Winsock refuses it
        // (with the datagram lost), except for a peek, which gets the buffer.
        if (peek) return size;
        errno = WSAEMSGSIZE;
        return -1;
    }
    if (count > 0) {
        if (length != nullptr) *length = message.msg_namelen;
        // A peeked datagram stays queued and is counted when it is really read.
        if (!peek) CountReceived(count);
        return static_cast<int32_t>(count);
    }
    if (count == 0) {
        errno = WSAECONNRESET;
        return -1;
    }
    int32_t error = MapLastError(handle);
    if (error == WSAEMSGSIZE && peek) return size;
    if (error == WSAEWOULDBLOCK) return 0;
    return -1;
}

int32_t Send(SocketHandle handle, const void* data, int32_t length, int32_t flags) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, mapped to WSAECONNRESET,
    // instead of a signal that would end the process. A stream may accept fewer bytes than asked,
    // so callers must look at the count.
    ssize_t count = send(handle, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (count >= 0) {
        CountSent(count);
        return static_cast<int32_t>(count);
    }
    int32_t error = MapLastError(handle);
    return error == WSAEWOULDBLOCK || error == EINTR ? 0 : -1;
}

int32_t SendAll(SocketHandle handle, const void* data, int32_t length, int32_t flags) {
    int32_t total = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The loop makes even a non-blocking socket behave as a blocking one: it goes on as long as
    // the peer is slow, with no overall time limit. A result below the requested length means an
    // error stopped it, with the cause in errno.
    while (total < length) {
        ssize_t count = send(handle, bytes + total, static_cast<size_t>(length - total), flags | MSG_NOSIGNAL);
        if (count > 0) {
            CountSent(count);
            total += static_cast<int32_t>(count);
            continue;
        }
        if (count < 0) {
            int32_t error = MapLastError(handle);
            if (error == EINTR) continue;
            if (error == WSAEWOULDBLOCK) {
                WaitWritable(handle);
                continue;
            }
        }
        return total > 0 ? total : -1;
    }
    return total;
}

int32_t SendTo(SocketHandle handle, const void* data, int32_t length, int32_t flags,
               const void* record, uint32_t recordLength) {
    // Without a record the socket must already be connected, because send has no other way to know
    // the peer.
    ssize_t count = record != nullptr
                        ? sendto(handle, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                 static_cast<const sockaddr*>(record), recordLength)
                        : send(handle, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    if (count >= 0) {
        CountSent(count);
        return static_cast<int32_t>(count);
    }
    return MapLastError(handle) == WSAEWOULDBLOCK ? 0 : -1;
}

int32_t SendV(SocketHandle handle, const SendBuffer* buffers, uint32_t count, int32_t flags,
              const void* record, uint32_t recordLength) {
    msghdr message{};
    message.msg_name = const_cast<void*>(record);
    message.msg_namelen = record != nullptr ? recordLength : 0;
    // The casts only drop const, which msghdr's fields lack; sendmsg reads the list and the
    // address without changing them.
    message.msg_iov = reinterpret_cast<iovec*>(const_cast<SendBuffer*>(buffers));
    message.msg_iovlen = count;
    ssize_t sent = sendmsg(handle, &message, flags | MSG_NOSIGNAL);
    if (sent >= 0) {
        CountSent(sent);
        // A stream may take part of the list. With pieces of 4 and 100 bytes, a result of 50 means
        // the first went out whole and 46 bytes of the second, so the caller must resume from
        // there.
        return static_cast<int32_t>(sent);
    }
    int32_t error = MapLastError(handle);
    return error == WSAEWOULDBLOCK || error == EINTR ? 0 : -1;
}

int32_t GetSockOpt(SocketHandle handle, int32_t level, int32_t name, void* value, uint32_t* length) {
    socklen_t size = *length;
    if (getsockopt(handle, level, name, value, &size) != 0) {
        MapLastError(handle);
        return -1;
    }
    *length = size;
    return 0;
}

int32_t SetSockOpt(SocketHandle handle, int32_t level, int32_t name, const void* value,
                   uint32_t length) {
    // Option numbers are separate for each level, so the special cases apply to SOL_SOCKET alone;
    // the same numbers at the TCP level are other options and go through unchanged.
    if (level == SOL_SOCKET) {
        // Address reuse on Windows lets a second socket steal a bound port;
        // the plain request is dropped and only the explicit number asks for
        // Linux's SO_REUSEADDR.
        if (name == SO_REUSEADDR) return 0;
        if (name == kOptionReuseAddressForced) name = SO_REUSEADDR;
    }
    if (setsockopt(handle, level, name, value, length) != 0) {
        MapLastError(handle);
        return -1;
    }
    return 0;
}

int32_t SetSocketOption(SocketHandle handle, int32_t kind, int32_t value) {
    switch (kind) {
        case kKindNonBlocking: {
            // The system expects an int here, and any non-zero value is reduced to 1.
            int on = value != 0;
            if (ioctl(handle, FIONBIO, &on) != 0) {
                MapLastError(handle);
                return -1;
            }
            return 0;
        }
        case kKindReuseAddress: {
            int on = value != 0;
            return SetSockOpt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        case kKindLinger: {
            linger setting{};
            // One value carries both settings: 0 switches lingering off, and any other value
            // switches it on and is the time in seconds.
            setting.l_onoff = static_cast<int16_t>(value != 0);
            setting.l_linger = static_cast<int16_t>(value);
            return SetSockOpt(handle, SOL_SOCKET, SO_LINGER, &setting, sizeof(setting));
        }
        // Linux doubles the requested buffer size for its own bookkeeping and caps it at a system
        // limit, so GetSocketOption can return a different number than was set here.
        case kKindSendBuffer: return SetSockOpt(handle, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
        case kKindReceiveBuffer: return SetSockOpt(handle, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
        case kKindBroadcast: {
            int on = value != 0;
            return SetSockOpt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        }
        default: errno = ENOSYS; return -1;
    }
}

int32_t GetSocketOption(SocketHandle handle, int32_t kind, int32_t* out) {
    uint32_t length = sizeof(int32_t);
    switch (kind) {
        case kKindNonBlocking: return -1;
        case kKindReuseAddress: return GetSockOpt(handle, SOL_SOCKET, SO_REUSEADDR, out, &length);
        case kKindLinger: {
            linger setting{};
            // The linger structure is larger than the int32_t the length was set up for, so the
            // length must be raised before the query.
            length = sizeof(setting);
            if (GetSockOpt(handle, SOL_SOCKET, SO_LINGER, &setting, &length) != 0) return -1;
            *out = setting.l_onoff != 0 ? setting.l_linger : 0;
            return 0;
        }
        case kKindSendBuffer: return GetSockOpt(handle, SOL_SOCKET, SO_SNDBUF, out, &length);
        case kKindReceiveBuffer: return GetSockOpt(handle, SOL_SOCKET, SO_RCVBUF, out, &length);
        case kKindBytesAvailable: {
            int waiting = 0;
            // For a stream this is the number of unread bytes; for a UDP socket it is the size of
            // the next waiting datagram.
            if (ioctl(handle, FIONREAD, &waiting) != 0) {
                MapLastError(handle);
                return -1;
            }
            *out = waiting;
            return 0;
        }
        default: errno = ENOSYS; return -1;
    }
}

// ---------------------------------------------------------------------------
// Names.

int32_t GetHostName(char* buffer, uint32_t size) {
    // A size of 0 must be refused early, because size - 1 would wrap around below.
    if (buffer == nullptr || size == 0) return 1;
    if (const char* name = std::getenv("QV_HOSTNAME"); name != nullptr) {
        std::strncpy(buffer, name, size - 1);
        // strncpy writes no terminator when it cuts the name. With size 8, "buildserver" becomes
        // "buildse".
        buffer[size - 1] = '\0';
        return 0;
    }
    int result = gethostname(buffer, size);
    if (result != 0) {
        errno = WinsockErrorFromErrno(errno);
    } else {
        // A name that just fills the buffer may come back without a terminator, so one is forced.
        buffer[size - 1] = '\0';
    }
    QV_LOG(LL_Status, "PLAT_NET", "QV_OS::GetHostName", "gethostname(%s) returned %d",
           result == 0 ? buffer : "", result);
    return result;
}

std::unique_ptr<HostAddressList> GetHostByName(const char* name, int32_t* error, int32_t family) {
    // The resolver holds no state, so one shared instance can serve lookups from several threads.
    static SystemResolver systemResolver;
    HostResolver* resolver = InstalledHostResolver();
    if (resolver == nullptr) resolver = &systemResolver;
    auto list = std::make_unique<HostAddressList>();
    int32_t result = resolver->Resolve(name, family, list.get());
    // Success leaves the error output untouched, and the list can still be empty, so callers must
    // check it before taking the first entry.
    if (result == 0) return list;
    *error = result;
    SetLastError(static_cast<uint32_t>(result));
    errno = result;
    QV_LOG(LL_Status, "PLAT_NET", "QV_OS::GetHostByName", "getaddrinfo(%s) err=%d %s\n", name, result, "");
    return nullptr;
}

uint16_t GetServByName(const char* service, const char* protocol, uint16_t defaultPort) {
    if (service == nullptr) return defaultPort;
    servent entry{};
    servent* found = nullptr;
    // The reentrant lookup keeps its strings in this local buffer instead of storage shared
    // between threads; the found entry is therefore usable only inside this function.
    char work[1024];
    if (getservbyname_r(service, protocol, &entry, work, sizeof(work), &found) == 0 && found != nullptr) {
        // The service database already stores the port in network order, so it is not swapped
        // again.
        return static_cast<uint16_t>(found->s_port);
    }
    // Text that is no known service is read as a decimal number: "8080" becomes 0x1F90 and is
    // returned in network order. Text without leading digits gives 0 and so the default.
    int number = std::atoi(service);
    if (number > 0 && number != defaultPort) return htons(static_cast<uint16_t>(number));
    return defaultPort;
}

char* GetNameInfo(const void* record, uint32_t recordSize, char* buffer, uint32_t bufferSize,
                  bool retry, bool fullName) {
    if (record == nullptr || buffer == nullptr || bufferSize == 0) {
        errno = WSAEFAULT;
        return nullptr;
    }
    // Without retry the text is forced to be numeric, which avoids a name lookup. Without
    // fullName, local hosts lose their domain part.
    int flags = (fullName ? 0 : NI_NOFQDN) | (retry ? 0 : NI_NUMERICHOST);
    int result = getnameinfo(static_cast<const sockaddr*>(record), recordSize, buffer, bufferSize,
                             nullptr, 0, flags);
    if (result != 0 && retry) {
        // A failed name lookup falls back to the numeric text.
        result = getnameinfo(static_cast<const sockaddr*>(record), recordSize, buffer, bufferSize,
                             nullptr, 0, flags | NI_NUMERICHOST);
    }
    int32_t error = WinsockErrorFromResolverError(result, errno);
    // This runs after a success too and then sets the last error to 0, so an older error does not
    // linger. A buffer that is too small ends as WSAEFAULT.
    SetLastError(static_cast<uint32_t>(error));
    if (result != 0) {
        errno = error;
        return nullptr;
    }
    return buffer;
}

int32_t ListAdapters(AdapterAddressList* adapters) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 1;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists an interface once for each of its addresses. Only the AF_PACKET entry
        // carries the hardware address, so this filter also keeps an adapter from being added
        // again for its IP addresses.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        AdapterAddress adapter;
        adapter.length = 6;
        std::memcpy(adapter.bytes, link->sll_addr, 6);
        adapters->push_back(adapter);
    }
    freeifaddrs(list);
    // Finding no suitable adapter still counts as success here; ChooseMacAddress is what turns an
    // empty list into an error.
    return 0;
}

}  // namespace QV_OS
