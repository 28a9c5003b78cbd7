// The login replies' readers over any bytes: the "TimeStamp" text (its
// seconds and the ban end made from them), the sealed pass key of "Rec1"
// and a sealed detailed record. The first byte picks the session id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Launcher/Credentials.h"
#include "Launcher/PatchClientLogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const uint64_t seconds = login_reply::ReadBanSeconds(bytes);
    if (seconds > (uint64_t{1} << 60)) std::abort();
    const std::string end = login_reply::BanEndText(seconds, 1704067200000ULL);
    if (end.size() > 255 || (seconds > 315360000 && !end.empty())) std::abort();

    const uint32_t sid = size > 0 ? data[0] : 0;
    std::string passKey;
    if (credentials::OpenReplyPassKey(bytes, sid, 2, 3, &passKey)) {
        if (passKey.empty() || passKey.size() > 255 || size > credentials::kMaxSealedLength) std::abort();
        for (char c : passKey) {
            if (c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') std::abort();
        }
    } else if (!passKey.empty()) {
        std::abort();
    }
    std::string first;
    std::string second;
    if (credentials::OpenDetailedRecord(bytes, sid, 2, 3, sid, &first, &second) &&
        (first.empty() || first.size() > 1399 || second.empty() || second.size() > 255)) {
        std::abort();
    }
    return 0;
}
