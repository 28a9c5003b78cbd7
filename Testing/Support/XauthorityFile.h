#pragma once
// Entries of an X authority file (what XAUTHORITY names), in the format
// libXau reads: the family as two bytes, then the address, the display
// number, the authorization's name and its data, each as a two-byte length
// and its bytes, all big-endian. A test writes the concatenation of its
// entries into a file of its own.

#include <unistd.h>

#include <cstdint>
#include <string>

namespace qvtest {

// The families a client looks its entry up by: the machine itself by its
// host name (a local socket, a loopback peer), an IPv4 or IPv6 peer by its
// address bytes.
inline constexpr uint16_t kXauthFamilyLocal = 256;
inline constexpr uint16_t kXauthFamilyInternet = 0;
inline constexpr uint16_t kXauthFamilyInternet6 = 6;

inline std::string XauthorityEntry(uint16_t family, const std::string& address, const std::string& number,
                                   const std::string& name, const std::string& data) {
    auto twoBytes = [](size_t value) {
        return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
    };
    std::string entry = twoBytes(family);
    for (const std::string* field : {&address, &number, &name, &data}) entry += twoBytes(field->size()) + *field;
    return entry;
}

// The host name a local client's entry is found by.
inline std::string LocalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A MIT-MAGIC-COOKIE-1 entry of display `number` on this machine.
inline std::string LocalCookieEntry(int number, const std::string& cookie) {
    return XauthorityEntry(kXauthFamilyLocal, LocalHostName(), std::to_string(number), "MIT-MAGIC-COOKIE-1", cookie);
}

}  // namespace qvtest
