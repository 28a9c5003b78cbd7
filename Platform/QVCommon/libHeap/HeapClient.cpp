/*
 * Speaks the client end of a binary request and reply protocol over one blocking TCP socket.
 * Connect opens the socket and trades the hello; after that, mode changes are sent one way, while
 * queries go through Request, and report texts add a length-prefixed body read by GetReport. All
 * traffic passes through Send and Receive, which either move the whole buffer or close the socket.
 * The socket descriptor is thus the shared state: once it is -1, each later call fails until
 * Connect succeeds again.
 */
#include "Platform/QVCommon/libHeap/HeapClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/QVCommon/libHeap/HeapProtocol.h"

bool HeapClient::Connect(const char* host, uint16_t port) {
    Disconnect();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!HeapProtocol::ResolveIPv4(host, address.sin_addr.s_addr)) return false;

    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return false;
    // Set before connect because on Linux the send time-out also bounds the connection attempt.
    // The milliseconds are split into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    if (m_timeoutMilliseconds != 0) {
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(m_timeoutMilliseconds / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((m_timeoutMilliseconds % 1000) * 1000);
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Disconnect();
        return false;
    }

    unsigned char hello[5];
    hello[0] = HeapProtocol::kHello;
    HeapProtocol::PutU32(hello + 1, HeapProtocol::kVersion);
    unsigned char reply[8];
    // No Disconnect is needed here, since Send and Receive have already closed the socket when
    // they return false.
    if (!Send(hello, sizeof(hello)) || !Receive(reply, sizeof(reply))) return false;
    m_trackingMode = HeapProtocol::GetU16(reply);
    m_guardMode = HeapProtocol::GetU16(reply + 2);
    m_stackDepth = static_cast<int32_t>(HeapProtocol::GetU32(reply + 4));
    return true;
}

void HeapClient::Disconnect() {
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return instead of a SIGPIPE that could end the process.
bool HeapClient::Send(const void* buffer, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(buffer);
    while (size > 0 && m_socket >= 0) {
        const ssize_t sent = send(m_socket, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    if (size == 0 && m_socket >= 0) return true;
    Disconnect();
    return false;
}

bool HeapClient::Receive(void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0 && m_socket >= 0) {
        const ssize_t got = recv(m_socket, at, std::min<std::size_t>(size, HeapProtocol::kReceivePiece), 0);
        // A signal is no failure, so the call is repeated; an expired time-out or an orderly close
        // by the peer (0 bytes) ends the loop with bytes still owed. The time-out applies to each
        // recv, not to the whole buffer.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    if (size == 0 && m_socket >= 0) return true;
    Disconnect();
    return false;
}

bool HeapClient::SetTrackingMode(uint16_t mode) {
    unsigned char message[3] = {HeapProtocol::kSetTrackingMode};
    HeapProtocol::PutU16(message + 1, mode);
    // No reply is awaited, so success means only that the socket accepted the bytes.
    if (!Send(message, sizeof(message))) return false;
    m_trackingMode = mode;
    return true;
}

bool HeapClient::SetGuardMode(uint16_t mode) {
    unsigned char message[3] = {HeapProtocol::kSetGuardMode};
    HeapProtocol::PutU16(message + 1, mode);
    if (!Send(message, sizeof(message))) return false;
    m_guardMode = mode;
    return true;
}

bool HeapClient::SetStackDepth(int32_t depth) {
    unsigned char message[5] = {HeapProtocol::kSetStackDepth};
    HeapProtocol::PutU32(message + 1, static_cast<uint32_t>(depth));
    if (!Send(message, sizeof(message))) return false;
    m_stackDepth = depth;
    return true;
}

bool HeapClient::RequestDumpFile() {
    const unsigned char message = HeapProtocol::kRequestDumpFile;
    return Send(&message, 1);
}

// `argumentSize` must be 0 or 1, as the message holds the code and one argument byte; with 0,
// `argument` may be null and only the code is sent.
bool HeapClient::Request(uint8_t code, const unsigned char* argument, std::size_t argumentSize, uint32_t& value) {
    unsigned char message[2] = {code, argumentSize > 0 ? argument[0] : uint8_t{0}};
    if (!Send(message, 1 + argumentSize)) return false;
    unsigned char reply[5];
    if (!Receive(reply, sizeof(reply))) return false;
    // A wrong code means the two sides no longer agree on where a reply begins, so the connection
    // cannot be used further.
    if (reply[0] != code) {
        Disconnect();
        return false;
    }
    value = HeapProtocol::GetU32(reply + 1);
    return true;
}

uint32_t HeapClient::GetBankUsage(uint8_t bank) {
    uint32_t bytes = 0;
    return Request(HeapProtocol::kGetBankUsage, &bank, 1, bytes) ? bytes : 0;
}

uint32_t HeapClient::GetAllocationId() {
    uint32_t id = 0;
    return Request(HeapProtocol::kGetAllocationId, nullptr, 0, id) ? id : 0;
}

std::string HeapClient::GetReport(uint8_t code, uint8_t bank) {
    uint32_t length = 0;
    if (!Request(code, &bank, 1, length)) return {};
    // The announced length sizes the text: refuse what no report can be.
    if (length > HeapProtocol::kMaxReportLength) {
        Disconnect();
        return {};
    }
    std::string text(length, '\0');
    // A length of 0 reads nothing and gives an empty text with the connection still open, whereas
    // a failure leaves it closed.
    if (!Receive(text.data(), text.size())) return {};
    return text;
}

std::string HeapClient::GetUsageReport(uint8_t bank) { return GetReport(HeapProtocol::kUsageReport, bank); }
std::string HeapClient::GetAllocationReport(uint8_t bank) { return GetReport(HeapProtocol::kAllocationReport, bank); }
std::string HeapClient::GetHistoricalReport(uint8_t bank) { return GetReport(HeapProtocol::kHistoricalReport, bank); }
