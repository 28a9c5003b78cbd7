// A password-hash library for tests that exports HashPassword only, so that
// the launcher takes that operation from it and keeps its own
// SecondaryEncrypt.
#include <string>

extern "C" __attribute__((visibility("default"))) std::string* HashPassword(std::string* out,
                                                                           const std::string* password) {
    *out = "standin:" + *password;
    return out;
}
