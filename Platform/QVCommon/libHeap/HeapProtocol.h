#pragma once
// The heap report protocol, spoken over TCP between HeapClient and HeapServer.
//
// Every message starts with a one-byte command code; numbers are little-endian.
//
//   code  request after the code     reply
//   0     version (4 bytes, 0x1000)  tracking mode (2), guard mode (2), stack depth (4)
//   1     tracking mode (2)          none
//   2     guard mode (2)             none
//   3     stack depth (4)            none
//   4     bank (1; 0 for all)        code, bytes (4)
//   5     bank (1)                   code, length (4), usage report text
//   6     bank (1)                   code, length (4), allocation report text
//   7     bank (1)                   code, length (4), historical report text
//   8     none                       none (the program writes its dump file)
//   9     none                       code, allocation id (4)
//
// Report texts carry no terminating zero and are sent in pieces of at most
// 32768 bytes. A code above 9, or a hello with another version, closes the
// connection.

#include <cstdint>

namespace HeapProtocol {

enum Command : uint8_t {
    kHello = 0,
    kSetTrackingMode = 1,
    kSetGuardMode = 2,
    kSetStackDepth = 3,
    kGetBankUsage = 4,
    kUsageReport = 5,
    kAllocationReport = 6,
    kHistoricalReport = 7,
    kRequestDumpFile = 8,
    kGetAllocationId = 9,
};

inline constexpr uint8_t kLastCommand = kGetAllocationId;
inline constexpr uint32_t kVersion = 0x1000;

// Bytes that follow each command code in a request.
inline constexpr int kArgumentBytes[kLastCommand + 1] = {4, 2, 2, 4, 1, 1, 1, 1, 0, 0};

// Largest piece of report text the server sends at once, and the largest
// piece the client reads at once.
inline constexpr uint32_t kSendPiece = 32768;
inline constexpr uint32_t kReceivePiece = 8192;

// Longest report a client accepts; a longer announced length closes the connection.
inline constexpr uint32_t kMaxReportLength = 64u * 1024u * 1024u;

// Numeric IPv4 text, else the first IPv4 address of a host name, in network
// byte order; false when neither gives one.
bool ResolveIPv4(const char* host, uint32_t& address);

inline void PutU16(unsigned char* out, uint16_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutU32(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint16_t GetU16(const unsigned char* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

inline uint32_t GetU32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace HeapProtocol
