#pragma once
// MachineId: the text that names this installation and this machine to the
// login server, "<install id>:<hardware id>".
//
// The install id is a GUID made once and kept in two places: the registry
// value "UUID" of HKEY_CURRENT_USER "Software\\Quorvane", and the small file
// "Data:CRC" in the game folder, which holds the text scrambled and
// compressed. The file wins; without a readable file the registry value is
// taken and the file written again from it. The registry value is never
// restored from the file; both are written only when a new id is made.
// The hardware id is the upper case MD5 digest of the baseboard's and
// memory modules' firmware strings (the raw SMBIOS table), in braces.
//
// No failure stops anything: each one becomes a tag in braces
// ("{INST-ID-WRITE}", "{INST-ID-CO-CREATE}", "{HW-ID-SMBIOS}"). Objects are
// plain values used by one thread at a time; Build reads and writes the
// registry and the game folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MachineInstallId {
public:
    // Reads the file, else the registry value, else makes a new GUID and
    // stores it in both; true when the text is not empty.
    bool Generate(const std::string& gameFolder);
    const std::string& GetText() const { return m_text; }

private:
    std::string m_text;
};

class MachineHardwareId {
public:
    // Digests the firmware strings of the raw SMBIOS table; true when the
    // text is not empty.
    bool Generate();
    const std::string& GetText() const { return m_text; }
    const std::vector<std::string>& GetStrings() const { return m_strings; }

private:
    std::string m_text;
    std::vector<std::string> m_strings;
};

class MachineId {
public:
    // Install id, ':' and hardware id (either may be missing, then without
    // the ':'); true when the result is not empty.
    bool Build(const std::string& gameFolder);
    const std::string& GetId() const { return m_id; }
    const std::string& GetInstallId() const { return m_installId.GetText(); }
    const std::string& GetHardwareId() const { return m_hardwareId.GetText(); }

private:
    std::string m_id;
    MachineInstallId m_installId;
    MachineHardwareId m_hardwareId;
};

namespace machine_id {

// The stream file's name inside the game folder.
inline constexpr char kStreamFileName[] = "Data:CRC";

// 38 characters: braces, hexadecimal digits of either case, '-' at 9, 14,
// 19 and 24.
bool IsGuidText(const std::string& text);

// The fixed 16-bit length scramble of the stream file's header, and its
// inverse.
uint16_t ScrambleLength(uint16_t length);
uint16_t UnscrambleLength(uint16_t scrambled);

// The stream file's bytes for `text` (1 to 255 bytes) scrambled with
// `word`; empty when the text's length is out of range or it would not
// compress.
std::string EncodeStreamFile(const std::string& text, uint32_t word);
// The text a stream file holds; empty when the size, the length or the
// compressed bytes are wrong.
std::string DecodeStreamFile(const std::string& bytes);

// The entries "MOBO:..." and "RAM:..." of a raw SMBIOS table (the 8-byte
// header and the structures), unsorted; none when the header's length
// disagrees with the size.
std::vector<std::string> FirmwareStrings(const uint8_t* raw, size_t size);
// "{<MD5 of the sorted entries joined with ':'>}" in upper case, or
// "{HW-ID-SMBIOS}" for no entries.
std::string HardwareIdText(std::vector<std::string> entries);

}  // namespace machine_id
