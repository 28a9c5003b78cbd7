#pragma once
// The socket half of the OS layer: thin, synchronous wrappers over BSD
// sockets, name resolution and the machine's adapters.
//
// Conventions: status calls return 0 on success and -1 (or 1 where noted)
// on failure; byte calls return a count, 0 when the call would block and -1
// on an error. After a failed call errno holds the Winsock number of the
// error (WinsockErrorFromErrno), because the network code above compares
// against those numbers: 10035 would block, 10054 reset or closed by the
// peer, 10040 message too long. ENOSYS stands for "not supported".
//
// Every call may be made from any thread; a socket itself is used by one
// thread at a time. Sends never raise SIGPIPE. Name lookups block in the
// system's resolver; tests replace the resolver (SetHostResolver) and the
// host name (environment variable QV_HOSTNAME).
//
// The constants below carry Linux's values so that callers need no system
// header; the Linux source checks them against the system's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace QV_OS {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

inline constexpr int32_t kAddressFamilyInet = 2;  // AF_INET
inline constexpr int32_t kAddressFamilyUnspec = 0;
inline constexpr int32_t kSocketStream = 1;    // SOCK_STREAM
inline constexpr int32_t kSocketDatagram = 2;  // SOCK_DGRAM
inline constexpr int32_t kProtocolTcp = 6;     // IPPROTO_TCP
inline constexpr int32_t kProtocolUdp = 17;    // IPPROTO_UDP
inline constexpr int32_t kSocketLevel = 1;     // SOL_SOCKET
inline constexpr int32_t kOptionReuseAddress = 2;  // SO_REUSEADDR
inline constexpr int32_t kOptionSendBuffer = 7;    // SO_SNDBUF
inline constexpr int32_t kOptionReceiveBuffer = 8; // SO_RCVBUF
inline constexpr int32_t kOptionTcpNoDelay = 1;    // TCP_NODELAY at kProtocolTcp
inline constexpr int32_t kMessagePeek = 2;         // MSG_PEEK
// The option number that SetSockOpt passes to the system as SO_REUSEADDR,
// the plain SO_REUSEADDR request being dropped (see SetSockOpt).
inline constexpr int32_t kOptionReuseAddressForced = 1024;

// The "how" of CloseSocket.
inline constexpr int32_t kCloseNoShutdown = 0;
inline constexpr int32_t kCloseShutdownReceive = 1;
inline constexpr int32_t kCloseShutdownSend = 2;
inline constexpr int32_t kCloseShutdownBoth = 3;

// Kinds of SetSocketOption and GetSocketOption.
enum SocketOptionKind : int32_t {
    kKindNonBlocking = 0,
    kKindReuseAddress = 1,
    kKindLinger = 2,
    kKindSendBuffer = 3,
    kKindReceiveBuffer = 4,
    kKindBytesAvailable = 5,
    kKindBroadcast = 6,
};

// One piece of a gather send.
struct SendBuffer {
    const void* data = nullptr;
    size_t length = 0;
};

// ---------------------------------------------------------------------------
// Errors.

// The Winsock number for an errno value left by a socket call. `datagram`
// is set for a datagram socket, where a refused connection stands for an
// earlier datagram's reset. Pure function.
int32_t WinsockErrorFromErrno(int errnoValue, bool datagram = false);
// The Winsock number for a getaddrinfo or getnameinfo result (0 for 0);
// `systemErrno` is used for EAI_SYSTEM. Pure function.
int32_t WinsockErrorFromResolverError(int resolverError, int systemErrno);

// ---------------------------------------------------------------------------
// Sockets.

SocketHandle Socket(int32_t family, int32_t type, int32_t protocol, bool noInherit);
// As Socket; protocol information, group and flags are not used on Linux.
SocketHandle WSASocket(int32_t family, int32_t type, int32_t protocol, const void* protocolInfo,
                       uint32_t group, uint32_t flags, bool noInherit);
// Protocol enumeration is not available: -1 with errno ENOSYS.
int32_t EnumProtocols(const int32_t* protocols, void* buffer, uint32_t* entryCount);
// how: kCloseNoShutdown, ...Receive, ...Send, anything else both; then close.
int32_t CloseSocket(SocketHandle handle, int32_t how);
int32_t GetSockName(SocketHandle handle, void* record, uint32_t* length);
int32_t GetPeerName(SocketHandle handle, void* record, uint32_t* length);
// A non-blocking connect in progress gives -1 with errno 10035.
int32_t Connect(SocketHandle handle, const void* record, uint32_t length);
int32_t Bind(SocketHandle handle, const void* record, uint32_t length);
int32_t Listen(SocketHandle handle, int32_t backlog);
// The accepted handle (close-on-exec) or -1; counted as an open socket.
SocketHandle Accept(SocketHandle handle, void* record, uint32_t* length);

// Bytes received; 0 when it would block; -1 on error, and -1 with errno
// 10054 when the peer closed the connection.
int32_t Recv(SocketHandle handle, void* buffer, int32_t size, int32_t flags);
// Receives until `size` bytes arrived; would-block counts as a reset. An
// error after some bytes returns the count so far.
int32_t RecvAll(SocketHandle handle, void* buffer, int32_t size, int32_t flags);
// One datagram. An empty one gives -1 with 10054; one longer than the buffer
// -1 with 10040, except for a peek, which returns the buffer size; 0 when it
// would block.
int32_t RecvFrom(SocketHandle handle, void* buffer, int32_t size, int32_t flags, void* record,
                 uint32_t* length);
// Bytes sent (0 allowed); 0 when it would block or was interrupted.
int32_t Send(SocketHandle handle, const void* data, int32_t length, int32_t flags);
// Sends everything, waiting while the socket would block; an error after
// some bytes returns the count so far, before any byte -1.
int32_t SendAll(SocketHandle handle, const void* data, int32_t length, int32_t flags);
// To `record` when given, else to the connected peer.
int32_t SendTo(SocketHandle handle, const void* data, int32_t length, int32_t flags,
               const void* record, uint32_t recordLength);
// A gather send, to `record` when given.
int32_t SendV(SocketHandle handle, const SendBuffer* buffers, uint32_t count, int32_t flags,
              const void* record, uint32_t recordLength);

int32_t GetSockOpt(SocketHandle handle, int32_t level, int32_t name, void* value,
                   uint32_t* length);
// setsockopt, except that SOL_SOCKET SO_REUSEADDR returns 0 without a system
// call and kOptionReuseAddressForced is passed as SO_REUSEADDR.
int32_t SetSockOpt(SocketHandle handle, int32_t level, int32_t name, const void* value,
                   uint32_t length);
int32_t SetSocketOption(SocketHandle handle, int32_t kind, int32_t value);
int32_t GetSocketOption(SocketHandle handle, int32_t kind, int32_t* out);

// Process-wide statistics, atomic, readable from any thread.
struct SocketStats {
    std::atomic<int32_t> openSockets{0};
    std::atomic<uint32_t> bytesSent{0};
    std::atomic<uint32_t> bytesReceived{0};
};
SocketStats* GetSocketStats();
void ResetSocketStats();

// ---------------------------------------------------------------------------
// Names and addresses.

// One entry of a resolved address list: its family and system address
// record (empty when the entry has none).
struct HostAddress {
    int32_t family = 0;
    std::vector<uint8_t> record;
};
using HostAddressList = std::vector<HostAddress>;

// What GetHostByName asks. Tests install a table of names instead.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    // Fills `out` and returns 0, or returns a Winsock error (11001 ...).
    virtual int32_t Resolve(const char* name, int32_t family, HostAddressList* out) = 0;
};
// Installs a resolver (null restores the system's); returns the previous
// one. The caller keeps it alive while installed. Process-wide.
HostResolver* SetHostResolver(HostResolver* resolver);
// The installed resolver, null while the system's is used.
HostResolver* InstalledHostResolver();

// QV_HOSTNAME when set (cut to fit), else gethostname, logged.
int32_t GetHostName(char* buffer, uint32_t size);
// The address list of a name, or null with *error (and errno) set and a
// log line.
std::unique_ptr<HostAddressList> GetHostByName(const char* name, int32_t* error, int32_t family);
// The port (network order) of a service, or of a decimal text, else the
// default.
uint16_t GetServByName(const char* service, const char* protocol, uint16_t defaultPort);
// The host text of a record: a name (short unless fullName) when retry is
// set, falling back to the numeric text; the numeric text otherwise.
// Returns the buffer, or null with errno set.
char* GetNameInfo(const void* record, uint32_t recordSize, char* buffer, uint32_t bufferSize,
                  bool retry, bool fullName);
// Resolves a name to one address record (a private one preferred for
// family 2). 0, -1 for a null name, else the resolver's error. The record
// must fit `*length`.
int32_t ResolveAddress(const char* name, void* record, uint32_t* length, int32_t family);

// One adapter of the machine: its hardware address (up to 8 bytes).
struct AdapterAddress {
    uint32_t length = 0;
    uint8_t bytes[8] = {};
};
// The adapters the hardware address is read from, as the system lists them.
using AdapterAddressList = std::vector<AdapterAddress>;
// The walk over an adapter list: every adapter overwrites the output, so
// the last one wins. 1 (output untouched, *error set) for no adapter or more
// than the 16 the system's buffer holds.
int32_t ChooseMacAddress(const AdapterAddressList& adapters, uint8_t out[6], int32_t* error);
// The machine's ethernet adapters (loopback and addresses other than six
// bytes skipped), in the system's order; 1 when they cannot be listed.
int32_t ListAdapters(AdapterAddressList* adapters);
int32_t GetMacAddress(uint8_t out[6], int32_t* error);

}  // namespace QV_OS

// Address texts. Both are pure functions.
// "%u.%u.%u.%u" of an address: -1 when size < 16. With memoryOrder set the
// bytes print in memory order, else most significant byte first.
int32_t FormatDottedQuad(char* buffer, uint32_t size, uint32_t address, bool memoryOrder);
// The address in network order, or 0 when fewer than four numbers are read.
uint32_t ParseDottedQuad(const char* text);
