#pragma once
// SessionInfo: the identity of one session, shared by its TCP and UDP
// halves: the ids, the peer's address text, the user name, when the session
// object was built and the server's time from its offer. A plain record
// owned by the remote session; used on the session's thread.

#include <cstdint>
#include <string>

struct SessionInfo {
    // Ids 0, user name "unknown", creation time now (QV_OS::GetWallTimeMs).
    SessionInfo();
    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;

    // The id this end uses for itself (0 in the client).
    uint16_t ownId = 0;
    // The id the server assigned in its offer (0 until then).
    uint16_t sessionId = 0;
    // The peer's address text, filled when the TCP connection comes up.
    std::string peerName;
    std::string userName = "unknown";
    SessionInfo* owner = this;
    uint32_t creationSeconds = 0;
    uint32_t creationMilliseconds = 0;
    // The times the session offer carried; 0 until then.
    uint32_t serverSeconds = 0;
    uint32_t serverMilliseconds = 0;
};
