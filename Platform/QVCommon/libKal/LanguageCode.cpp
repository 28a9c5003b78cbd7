/*
 * Reads the start of the file, cuts it at the first byte outside 0x20 to 0x7F and checks the
 * length before the characters; each early return leaves `code` at its default.
 */
#include "Platform/QVCommon/libKal/LanguageCode.h"

#include <cerrno>
#include <cstdint>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace LanguageCode {

namespace {

constexpr char kCodeBytes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

}  // namespace

Reading ReadFile(const char* path) {
    Reading reading;
    if (path == nullptr || !QV_OS::Exists(path)) return reading;
    // One byte past the longest code tells a long first line from a code.
    std::string contents;
    if (QV_OS::ReadRegularFile(path, kMaxLength + 1, &contents, nullptr) != 0) {
        reading.status = Status::kUnreadable;
        reading.error = errno;
        return reading;
    }
    size_t end = 0;
    // Compared as uint8_t because plain char may be signed, and a byte of 0x80 or more would then
    // be negative. "en-US\r\n" stops at 5.
    while (end < contents.size() && static_cast<uint8_t>(contents[end]) >= 0x20 &&
           static_cast<uint8_t>(contents[end]) < 0x80) {
        ++end;
    }
    if (end > kMaxLength) {
        reading.status = Status::kTooLong;
        return reading;
    }
    reading.text = contents.substr(0, end);
    // An empty text passes this check, so `code` becomes empty instead of staying "en-US".
    if (reading.text.find_first_not_of(kCodeBytes) != std::string::npos) {
        reading.status = Status::kNotACode;
        return reading;
    }
    reading.status = Status::kRead;
    reading.code = reading.text;
    return reading;
}

}  // namespace LanguageCode
