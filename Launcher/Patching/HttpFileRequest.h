#pragma once
// HttpFileRequest: one download request, shared by counted reference between
// the client that queued it, the session that works on it and the
// indications that report it.
//
// A session works on a copy of its own and reports further copies, so no
// two threads ever write the same object: the owner's thread makes a request
// and hands it to a session (which copies it); the copies that come back in
// indications carry the results and are what the owner requeues.

#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/CountedRef.h"

// The fields of a request, copied whole between the copies of one request.
struct HttpFileRequestFields {
    // What the request asks for.
    enum Kind : uint32_t {
        kWholeFile = 0,
        kGzipFile = 1,
        kByteRange = 2,
        kWadPackage = 3,
        kDynamicWadPackage = 4,
    };
    // States set on the copies that carry results.
    enum State : uint32_t {
        kQueued = 0,
        kAccepted = 4,
        kDownloaded = 5,
        kSkipped = 6,
        kFailed = 7,
    };

    uint32_t state = kQueued;
    std::string sourceUrl;
    std::string targetPath;
    std::string root;                   // the folder every file of the request stays below (empty: none)
    uint32_t kind = kWholeFile;
    uint32_t size = 0;                  // expected size of the target (0: unknown, unless exactSize)
    uint32_t crc = 0;                   // expected CRC-32 of the target (0: not checked)
    uint32_t headerSize = 0;            // kind 1: compressed size; kind 2: range length
    uint32_t compressedHeaderSize = 0;
    uint32_t headerCrc = 0;             // kind 2: the range's CRC-32
    uint32_t bytes = 0;                 // bytes of the target written or accounted
    uint32_t computedCrc = 0;
    uint32_t bytesReceived = 0;         // bytes read from the network
    uint16_t connectionFailures = 0;
    uint16_t transferFailures = 0;
    uint16_t fileFailures = 0;
    uint16_t verificationFailures = 0;
    uint32_t nameHash = 0;              // kind 2: the range's start offset
    uint8_t force = 0;                  // download without checking the target first
    uint8_t elementCheck = 0;
    uint8_t exactSize = 0;              // size is the target's size even when 0 (an empty file)
    uint64_t writeTime = 0;             // last-write time of the target, ms since 1970
};

class HttpFileRequest : public RefCounted, public HttpFileRequestFields {
public:
    HttpFileRequest() = default;
    explicit HttpFileRequest(const HttpFileRequestFields& fields) : HttpFileRequestFields(fields) {}

    // A new object with every field of this one; null when memory runs out.
    CountedRef<HttpFileRequest> Copy() const;
    // Zeroes the four failure counters.
    void ClearFailures();
};
