#pragma once
// HeapClient: the remote tool's side of the heap report protocol
// (HeapProtocol.h). It connects to a program's HeapServer, says hello, and
// then reads or sets the program's heap modes and fetches its reports.
//
// Threads: one object is used by one thread at a time. Calls block until the
// server has answered, or until the time-out given at construction passes
// (0: no time-out).
//
// Failure: any failed send or receive, a reply with the wrong code, or a
// report longer than 64 MiB closes the connection; the call then gives its
// failure result (false, 0 or an empty text) and the client must connect again.

#include <cstddef>
#include <cstdint>
#include <string>

class HeapClient {
public:
    explicit HeapClient(uint32_t timeoutMilliseconds = 0) : m_timeoutMilliseconds(timeoutMilliseconds) {}
    ~HeapClient() { Disconnect(); }
    HeapClient(const HeapClient&) = delete;
    HeapClient& operator=(const HeapClient&) = delete;

    // Connects (closing a previous connection) and exchanges the hello; true
    // when the server answered it, which also fills the three modes below.
    bool Connect(const char* host, uint16_t port);
    void Disconnect();
    bool IsConnected() const { return m_socket >= 0; }

    // Sent without reply; true when sent. The client keeps the value sent.
    bool SetTrackingMode(uint16_t mode);
    bool SetGuardMode(uint16_t mode);
    bool SetStackDepth(int32_t depth);

    // Bytes of the bank (0: every bank); 0 on failure.
    uint32_t GetBankUsage(uint8_t bank);
    // The program's latest full-mode allocation id; 0 on failure.
    uint32_t GetAllocationId();
    // Asks the program to write its dump file; true when sent.
    bool RequestDumpFile();

    // Report texts of the bank (0: every bank); empty on failure.
    std::string GetUsageReport(uint8_t bank);
    std::string GetAllocationReport(uint8_t bank);
    std::string GetHistoricalReport(uint8_t bank);

    // The modes as the hello reported them or this client last set them.
    int32_t TrackingMode() const { return m_trackingMode; }
    int32_t GuardMode() const { return m_guardMode; }
    int32_t StackDepth() const { return m_stackDepth; }

private:
    bool Send(const void* buffer, std::size_t size);
    bool Receive(void* buffer, std::size_t size);
    // Sends `code` and `bank`, checks the reply's code and reads the 4-byte value after it.
    bool Request(uint8_t code, const unsigned char* argument, std::size_t argumentSize, uint32_t& value);
    std::string GetReport(uint8_t code, uint8_t bank);

    int m_socket = -1;
    int32_t m_trackingMode = 0;
    int32_t m_guardMode = 0;
    int32_t m_stackDepth = 8;
    uint32_t m_timeoutMilliseconds = 0;
};
