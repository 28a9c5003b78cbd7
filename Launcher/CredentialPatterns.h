#pragma once
// The two fixed 32-byte patterns of the login credentials' session cipher
// and the places where the session values go into the key. The login client
// and the login server must agree on every byte here; the test login server
// includes this header.
//
// The key is kSessionKeyPattern with, written over it, the low three bytes
// of the session id, the four bytes of the server's time in seconds and the
// low two bytes of its milliseconds, each value's lowest byte first, at the
// positions below. The initialisation vector is kSessionIvPattern as it
// stands.
//
// These patterns are protocol constants, not secrets: what protects the
// sealed fields is that they depend on the session's values.

#include <cstdint>

namespace credential_patterns {

inline constexpr uint8_t kSessionKeyPattern[32] = {
    0x60, 0xB5, 0x5D, 0xC8, 0xAB, 0x6D, 0xBC, 0x0B, 0x69, 0xE9, 0x16, 0xBA, 0x9D, 0x06, 0x8B, 0x87,
    0x67, 0xF3, 0x68, 0x76, 0x42, 0x0E, 0xD2, 0x5B, 0x26, 0x01, 0xEB, 0x94, 0x58, 0xD3, 0x85, 0x2E,
};

inline constexpr uint8_t kSessionIvPattern[32] = {
    0xA3, 0x17, 0x8B, 0xBA, 0xA9, 0xE7, 0xBD, 0x0D, 0x64, 0xB2, 0x23, 0x86, 0x63, 0x7D, 0x1C, 0xE6,
    0x16, 0xBC, 0xE8, 0xD4, 0x72, 0x00, 0x2B, 0x9E, 0x31, 0x72, 0xE0, 0x07, 0x17, 0x2D, 0x2A, 0x7B,
};

// Key positions of the session id's bytes 0, 1, 2.
inline constexpr int kSessionIdPositions[3] = {5, 17, 26};
// Key positions of the seconds' bytes 0 to 3.
inline constexpr int kSecondsPositions[4] = {2, 11, 21, 30};
// Key positions of the milliseconds' bytes 0 and 1.
inline constexpr int kMillisecondsPositions[2] = {8, 14};

}  // namespace credential_patterns
