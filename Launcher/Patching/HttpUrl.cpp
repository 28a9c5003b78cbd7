// The URL split of the byte-range requests and the package header's URL,
// apart from the session so that the fuzz target needs nothing else.

#include <string>

#include "Launcher/Patching/QVHttpFileSession.h"

bool QVHttpFileSession::SplitUrl(const std::string& url, std::string* host, uint16_t* port, std::string* path) {
    static constexpr char kScheme[] = "http://";
    constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
    if (url.size() <= kSchemeLength || url.compare(0, kSchemeLength, kScheme) != 0) return false;
    const size_t slash = url.find('/', kSchemeLength);
    if (slash == std::string::npos) return false;
    std::string hostPart = url.substr(kSchemeLength, slash - kSchemeLength);
    uint32_t number = 80;
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        const std::string digits = hostPart.substr(colon + 1);
        // Five digits at most keep the sum below 100000, so it cannot overflow before the range
        // check.
        if (digits.empty() || digits.size() > 5) return false;
        number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<uint32_t>(c - '0');
        }
        if (number == 0 || number > 65535) return false;
        hostPart.resize(colon);
    }
    if (hostPart.empty()) return false;
    *host = hostPart;
    *port = static_cast<uint16_t>(number);
    *path = url.substr(slash);
    return true;
}

std::string QVHttpFileSession::PackageHeaderUrl(const std::string& url) {
    std::string out;
    for (size_t i = 0; i < url.size();) {
        // Every ".wad" is replaced wherever it stands, so "/p.wad?v=2" becomes
        // "/p.wad.hdr.gz?v=2". Near the end compare sees a shorter tail, which never matches.
        if (url.compare(i, 4, ".wad") == 0) {
            out += ".wad.hdr.gz";
            i += 4;
        } else {
            out += url[i++];
        }
    }
    return out;
}
