/*
 * Pins down how errno values and getaddrinfo results translate to Winsock error numbers. One table
 * of expected values drives two tests: the first checks its rows for stream and datagram sockets,
 * the second checks that errno values absent from it come back unchanged. A new mapping therefore
 * needs a row here, or the second test fails. Resolver results have their own table.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

// The two columns differ only for ECONNREFUSED: 10061 on a stream, but 10054 on a datagram socket,
// where Winsock reports an unreachable port as a connection reset.
struct ErrnoCase {
    int errnoValue;
    int32_t stream;
    int32_t datagram;
};

// Every errno a socket call can leave, with its Winsock number on a stream
// and on a datagram socket.
const ErrnoCase kErrnoCases[] = {
    {0, 0, 0},
    {EINTR, EINTR, EINTR},
    {EAGAIN, 10035, 10035},
    {EINPROGRESS, 10035, 10035},
    {EALREADY, 10035, 10035},
    {ECONNRESET, 10054, 10054},
    {EPIPE, 10054, 10054},
    {EMSGSIZE, 10040, 10040},
    {ECONNREFUSED, 10061, 10054},
    {EOPNOTSUPP, ENOSYS, ENOSYS},
    {EBADF, 10009, 10009},
    {EACCES, 10013, 10013},
    {EFAULT, 10014, 10014},
    {EINVAL, 10022, 10022},
    {EMFILE, 10024, 10024},
    {ENOTSOCK, 10038, 10038},
    {EDESTADDRREQ, 10039, 10039},
    {EPROTOTYPE, 10041, 10041},
    {ENOPROTOOPT, 10042, 10042},
    {EPROTONOSUPPORT, 10043, 10043},
    {ESOCKTNOSUPPORT, 10044, 10044},
    {EPFNOSUPPORT, 10046, 10046},
    {EAFNOSUPPORT, 10047, 10047},
    {EADDRINUSE, 10048, 10048},
    {EADDRNOTAVAIL, 10049, 10049},
    {ENETDOWN, 10050, 10050},
    {ENETUNREACH, 10051, 10051},
    {ENETRESET, 10052, 10052},
    {ECONNABORTED, 10053, 10053},
    {ENOBUFS, 10055, 10055},
    {ENOMEM, 10055, 10055},
    {EISCONN, 10056, 10056},
    {ENOTCONN, 10057, 10057},
    {ESHUTDOWN, 10058, 10058},
    {ETOOMANYREFS, 10059, 10059},
    {ETIMEDOUT, 10060, 10060},
    {ELOOP, 10062, 10062},
    {ENAMETOOLONG, 10063, 10063},
    {EHOSTDOWN, 10064, 10064},
    {EHOSTUNREACH, 10065, 10065},
    {ENOSYS, ENOSYS, ENOSYS},
    {ENOENT, ENOENT, ENOENT},
};

TEST(WinsockErrorTable, MapsEveryErrnoOfASocketCall) {
    for (const ErrnoCase& c : kErrnoCases) {
        EXPECT_EQ(QV_OS::WinsockErrorFromErrno(c.errnoValue, false), c.stream) << "errno " << c.errnoValue;
        EXPECT_EQ(QV_OS::WinsockErrorFromErrno(c.errnoValue, true), c.datagram) << "errno " << c.errnoValue;
    }
}

TEST(WinsockErrorTable, ErrnoValuesOutsideTheTableStayAsTheyAre) {
    // Every errno not listed above passes through: nothing maps by accident.
    for (int value = 1; value < 134; ++value) {
        bool listed = false;
        for (const ErrnoCase& c : kErrnoCases) listed = listed || c.errnoValue == value;
        if (listed) continue;
        EXPECT_EQ(QV_OS::WinsockErrorFromErrno(value), value) << "errno " << value;
    }
}

TEST(WinsockErrorTable, MapsResolverResults) {
    const struct {
        int result;
        int32_t winsock;
    } cases[] = {
        {0, 0},
        {EAI_NONAME, WSAHOST_NOT_FOUND},
        {EAI_NODATA, WSAHOST_NOT_FOUND},
        {EAI_AGAIN, WSATRY_AGAIN},
        {EAI_FAIL, WSANO_RECOVERY},
        {EAI_FAMILY, WSAEAFNOSUPPORT},
        {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
        {EAI_BADFLAGS, WSAEINVAL},
        {EAI_SERVICE, WSATYPE_NOT_FOUND},
        {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
        {EAI_OVERFLOW, WSAEFAULT},
    };
    for (const auto& c : cases) {
        // Passing errno 0 shows that these numbers come from the resolver result alone.
        EXPECT_EQ(QV_OS::WinsockErrorFromResolverError(c.result, 0), c.winsock) << c.result;
    }
    // EAI_SYSTEM means that the real cause is in errno, so the second argument decides and goes
    // through the errno mapping, with the stream number for ECONNREFUSED.
    EXPECT_EQ(QV_OS::WinsockErrorFromResolverError(EAI_SYSTEM, ECONNREFUSED), 10061);
    EXPECT_EQ(QV_OS::WinsockErrorFromResolverError(EAI_SYSTEM, EMFILE), 10024);
}

}  // namespace
