/*
 * Builds a text that identifies a machine from two parts joined by a colon: an install GUID and a
 * hash of firmware strings. The GUID is looked up in a small scrambled file in the game folder,
 * then in the registry, and is made anew only when neither holds a well-formed one. The hardware
 * part is worked out afresh on each call from the firmware table and is stored nowhere by this
 * code. Where a part can't be had, a fixed text in braces takes its place, so the combined text
 * keeps its two-part form.
 */
#include "Launcher/MachineId.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "Core/Common/Serialization/Compressor.h"
#include "Core/Common/Utility/Digest.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/WinCompat/identity/Identity.h"
#include "Platform/WinCompat/registry/Registry.h"

namespace machine_id {
namespace {

constexpr char kRegistryKey[] = "Software\\Quorvane";
constexpr char kRegistryValue[] = "UUID";
// Six header bytes and at least one byte of compressed data.
constexpr size_t kMinStreamFile = 7;
constexpr size_t kMaxStreamFile = 511;

// XORs whole groups of four bytes with the word (little-endian) and the rest
// with its low byte; its own inverse.
void Scramble(std::string& bytes, uint32_t word) {
    // For a GUID text of 38 bytes this is 36: bytes 0 to 35 take the word's four bytes in turn,
    // and bytes 36 and 37 both take its low byte.
    size_t whole = bytes.size() / 4 * 4;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t mask = i < whole ? static_cast<uint8_t>(word >> (8 * (i % 4))) : static_cast<uint8_t>(word);
        bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) ^ mask);
    }
}

std::string StreamFilePath(const std::string& gameFolder) {
    // An empty folder gives the bare file name, which resolves against the working directory.
    if (gameFolder.empty() || gameFolder.back() == '/' || gameFolder.back() == '\\') {
        return gameFolder + kStreamFileName;
    }
    return gameFolder + "/" + kStreamFileName;
}

// The whole stream file when its size is 7 to 511 bytes; else empty.
std::string ReadStreamFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string bytes;
    // One byte more than the limit, so that a file that is too long shows as 512 bytes and is
    // refused instead of passing as its first 511.
    char buffer[kMaxStreamFile + 1];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > kMaxStreamFile) break;
    }
    ::close(fd);
    if (bytes.size() < kMinStreamFile || bytes.size() > kMaxStreamFile) return std::string();
    return bytes;
}

bool WriteStreamFile(const std::string& path, const std::string& text) {
    uint32_t word = (static_cast<uint32_t>(RandomInRange(0, 0xFFFF)) << 16) |
                    static_cast<uint32_t>(RandomInRange(0, 0xFFFF));
    // Encoded before the file is opened: O_TRUNC empties the old file at once, so a text that
    // can't be encoded must fail while that file is still whole.
    std::string bytes = EncodeStreamFile(text, word);
    if (bytes.empty()) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    // The close comes first in the condition so that it runs after a short write too; its result
    // counts because some file systems report a failed write only there.
    return ::close(fd) == 0 && done == bytes.size();
}

// The registry value when it holds 2 to 255 bytes ending with a zero byte.
std::string ReadRegistryValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    char buffer[256] = {};
    // One byte less than the buffer, whose zero fill then ends the text whatever the registry
    // returns.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    LONG status = RegQueryValueExA(key, kRegistryValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // The size includes the terminating zero, so 2 stands for a text of one character.
    if (status != ERROR_SUCCESS || type != REG_SZ || size < 2 || size > 255 || buffer[size - 1] != '\0') {
        return std::string();
    }
    return std::string(buffer);
}

bool WriteRegistryValue(const std::string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    LONG status = RegSetValueExA(key, kRegistryValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The string numbered `index` (from 1) of a structure's string area, which
// runs from `strings` to `end`; empty for 0 or a missing one.
std::string StructureString(const uint8_t* strings, const uint8_t* end, uint8_t index) {
    if (index == 0) return std::string();
    const uint8_t* at = strings;
    // An empty string ends the set. With "AB", "CD" and index 2, the first pass steps over "AB"
    // and its zero, and the second returns "CD"; index 3 meets the closing zero and gives an empty
    // result.
    for (uint8_t n = 1; at < end && *at != 0; ++n) {
        const uint8_t* stop = std::find(at, end, uint8_t{0});
        if (n == index) return std::string(at, stop);
        at = stop == end ? end : stop + 1;
    }
    return std::string();
}

std::string LettersAndDigits(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Plain ASCII ranges keep the result independent of the locale. Dropping all else also
        // keeps '_' and ':', which separate the parts and entries, out of the strings themselves.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    }
    return out;
}

// The entry of one structure from the strings at `offsets` (the serial
// number last), or empty when the serial number gives nothing.
std::string Entry(const char* prefix, const uint8_t* structure, const uint8_t* strings, const uint8_t* end,
                  std::initializer_list<int> offsets) {
    std::string joined;
    std::string last;
    for (int offset : offsets) {
        // Set on each pass, even to an empty text, so after the loop it holds the serial number's
        // text. "ACME", "X1", an empty string and "S9" give "ACME_X1_S9" after the prefix; with
        // the serial number empty the whole entry is dropped.
        last = LettersAndDigits(StructureString(strings, end, structure[offset]));
        if (last.empty()) continue;
        if (!joined.empty()) joined += '_';
        joined += last;
    }
    return last.empty() ? std::string() : prefix + joined;
}

}  // namespace

// The length scramble of the stream file: the length is XORed with 0x5A3C,
// its 16 bits rotated left by 7 (a fixed bit permutation), and the result
// XORed with 0xC3A5. Reading undoes the three steps in the other order.
uint16_t ScrambleLength(uint16_t length) {
    // Length 38 (0x0026) becomes 0x5A1A here, 0x0D2D after the rotation and 0xCE88 at the end. The
    // casts cut the promoted int back to 16 bits, which the rotation relies on.
    uint16_t value = static_cast<uint16_t>(length ^ 0x5A3C);
    value = static_cast<uint16_t>((value << 7) | (value >> 9));
    return static_cast<uint16_t>(value ^ 0xC3A5);
}

uint16_t UnscrambleLength(uint16_t scrambled) {
    uint16_t value = static_cast<uint16_t>(scrambled ^ 0xC3A5);
    value = static_cast<uint16_t>((value >> 7) | (value << 9));
    return static_cast<uint16_t>(value ^ 0x5A3C);
}

bool IsGuidText(const std::string& text) {
    // Braces around 36 characters in groups of 8, 4, 4, 4 and 12; the hyphen positions below count
    // the opening brace as 0. Hex digits of either case pass, and callers keep the text as it was
    // found.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        char c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string EncodeStreamFile(const std::string& text, uint32_t word) {
    if (text.empty() || text.size() > 255) return std::string();
    std::string scrambled = text;
    Scramble(scrambled, word);
    // Room for data that grows when compressed: 65 bytes for a text of 38. The longest text, 255,
    // gets 347, which with the header stays below kMaxStreamFile.
    std::string compressed(text.size() * 13 / 10 + 16, '\0');
    Compressor compressor;
    int length = compressor.Compress(scrambled.data(), static_cast<int>(scrambled.size()), compressed.data(),
                                     static_cast<int>(compressed.size()), 0);
    if (length <= 0) return std::string();
    // This is the length of the plain text, not of the compressed data: DecodeStreamFile sizes its
    // buffer by it and checks the result against it.
    uint16_t scrambledLength = ScrambleLength(static_cast<uint16_t>(text.size()));
    std::string bytes(6, '\0');
    // The header interleaves the two values: the word lies low byte first at 0, 2, 4 and 5, the
    // scrambled length high byte first at 1 and 3. DecodeStreamFile reads the same positions, so
    // both must change together.
    bytes[0] = static_cast<char>(word & 0xFF);
    bytes[2] = static_cast<char>((word >> 8) & 0xFF);
    bytes[4] = static_cast<char>((word >> 16) & 0xFF);
    bytes[5] = static_cast<char>((word >> 24) & 0xFF);
    bytes[1] = static_cast<char>(scrambledLength >> 8);
    bytes[3] = static_cast<char>(scrambledLength & 0xFF);
    bytes.append(compressed.data(), static_cast<size_t>(length));
    return bytes;
}

std::string DecodeStreamFile(const std::string& bytes) {
    if (bytes.size() < kMinStreamFile || bytes.size() > kMaxStreamFile) return std::string();
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    uint32_t word = byte(0) | (byte(2) << 8) | (byte(4) << 16) | (byte(5) << 24);
    uint16_t length = UnscrambleLength(static_cast<uint16_t>((byte(1) << 8) | byte(3)));
    // The length comes from the file, so it is held to the range EncodeStreamFile accepts before
    // it sizes the buffer.
    if (length < 1 || length > 255) return std::string();
    std::string text(length, '\0');
    Compressor compressor;
    int got = compressor.Uncompress(bytes.data() + 6, static_cast<int>(bytes.size() - 6), text.data(), length);
    if (got != length) return std::string();
    Scramble(text, word);
    return text;
}

std::vector<std::string> FirmwareStrings(const uint8_t* raw, size_t size) {
    std::vector<std::string> entries;
    if (raw == nullptr || size < 8) return entries;
    uint32_t length = uint32_t{raw[4]} | (uint32_t{raw[5]} << 8) | (uint32_t{raw[6]} << 16) | (uint32_t{raw[7]} << 24);
    // The little-endian length at bytes 4 to 7 must account for exactly what follows the 8-byte
    // header; a table of any other size gives no entries.
    if (size - 8 != length) return entries;
    const uint8_t* end = raw + size;
    const uint8_t* at = raw + 8;
    while (end - at > 6) {
        uint8_t type = at[0];
        uint8_t structureLength = at[1];
        // A length below 4 would not cover the structure's own header. The upper bound leaves at
        // least one byte after the formatted part, so the first string byte can be read below.
        if (structureLength < 4 || structureLength >= end - at) break;
        const uint8_t* strings = at + structureLength;
        std::string entry;
        // The length must exceed the highest offset read, 7 here and 26 for memory devices, since
        // Entry doesn't check offsets itself.
        if (type == 2 && structureLength > 7) {
            entry = Entry("MOBO:", at, strings, end, {4, 5, 6, 7});
        } else if (type == 17 && structureLength > 26) {
            // Offset 24, the serial number, comes after 26 because Entry judges the structure by
            // the last offset given.
            entry = Entry("RAM:", at, strings, end, {23, 26, 24});
        }
        if (!entry.empty()) entries.push_back(entry);
        // The string set ends with an empty string: two zero bytes, or one
        // right after the formatted part when there are no strings.
        const uint8_t* next = strings;
        if (*next == 0) {
            next += 2;
        } else {
            while (next < end && !(next[0] == 0 && next + 1 < end && next[1] == 0)) ++next;
            next += 2;
        }
        if (next >= end) break;
        at = next;
    }
    return entries;
}

std::string HardwareIdText(std::vector<std::string> entries) {
    if (entries.empty()) return "{HW-ID-SMBIOS}";
    // Sorting makes the hash independent of the order in which the table lists its structures. It
    // works on a copy, so the caller's list keeps the table's order; equal entries stay and each
    // counts.
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const std::string& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    std::string hex = Md5(joined.data(), joined.size()).GetHexDigest();
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return "{" + hex + "}";
}

}  // namespace machine_id

bool MachineInstallId::Generate(const std::string& gameFolder) {
    std::string path = machine_id::StreamFilePath(gameFolder);
    std::string candidate = machine_id::DecodeStreamFile(machine_id::ReadStreamFile(path));
    // The file goes before the registry: when the two differ, the file's GUID is used and the
    // registry value stays as it is.
    if (machine_id::IsGuidText(candidate)) {
        m_text = candidate;
        return true;
    }
    std::string stored = machine_id::ReadRegistryValue();
    if (machine_id::IsGuidText(stored)) {
        m_text = stored;
        // Puts the file back for the next start. The result doesn't matter here, as the registry
        // still holds the GUID.
        machine_id::WriteStreamFile(path, m_text);
        return true;
    }
    GUID guid{};
    // The GUID text takes 38 characters and a terminating zero; being plain ASCII, it can be
    // narrowed one character at a time.
    wchar_t wide[40] = {};
    std::string made;
    if (CoCreateGuid(&guid) == S_OK && StringFromGUID2(guid, wide, 40) > 0) {
        for (const wchar_t* c = wide; *c != 0; ++c) made += static_cast<char>(*c);
    }
    // Also catches a failed call above, which leaves the text empty. The fixed text is not stored,
    // so the next call tries again.
    if (!machine_id::IsGuidText(made)) {
        m_text = "{INST-ID-CO-CREATE}";
        return true;
    }
    bool fileWritten = machine_id::WriteStreamFile(path, made);
    bool registryWritten = machine_id::WriteRegistryValue(made);
    // One successful write is enough, since either place is read back later. With neither, a fixed
    // text is used, because the new GUID would be lost and differ on each call.
    m_text = fileWritten || registryWritten ? made : "{INST-ID-WRITE}";
    return !m_text.empty();
}

bool MachineHardwareId::Generate() {
    m_text.clear();
    m_strings.clear();
    // The first call, without a buffer, only asks for the size. If the second returns another
    // size, the strings stay empty and HardwareIdText gives its fixed text.
    UINT size = GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0);
    if (size > 7) {
        std::vector<uint8_t> raw(size);
        if (GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, raw.data(), size) == size) {
            m_strings = machine_id::FirmwareStrings(raw.data(), raw.size());
        }
    }
    m_text = machine_id::HardwareIdText(m_strings);
    return !m_text.empty();
}

bool MachineId::Build(const std::string& gameFolder) {
    m_id.clear();
    if (m_installId.Generate(gameFolder)) m_id = m_installId.GetText();
    if (m_hardwareId.Generate()) {
        // With a GUID and a firmware hash the result reads "{GUID}:{32 hex digits}", 73 characters
        // in all.
        if (!m_id.empty()) m_id += ':';
        m_id += m_hardwareId.GetText();
    }
    return !m_id.empty();
}
