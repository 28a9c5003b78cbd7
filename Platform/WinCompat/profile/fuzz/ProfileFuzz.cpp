// Reads a profile file made from the fuzzer's bytes with the narrow and the
// wide reader. Input: one byte n, then n bytes of a name looked up as both
// section and key, then the file. The readers must stay inside their
// buffers, terminate what they write, and agree: the wide result is the
// narrow one converted to UTF-16.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include <unistd.h>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/WinCompat/profile/Profile.h"

namespace {

std::string g_folder;

// The temporary folder goes when the program ends.
void RemoveFolder() {
    std::error_code error;
    std::filesystem::remove_all(g_folder, error);
}
std::string g_path;

void Check(const std::string& section, const std::string& key) {
    constexpr uint32_t kSize = 64;
    char narrow[kSize + 1];
    std::memset(narrow, '#', sizeof narrow);
    const uint32_t count =
        GetPrivateProfileStringA(section.c_str(), key.c_str(), "default", narrow, kSize, g_path.c_str());
    if (count >= kSize || narrow[count] != 0 || narrow[kSize] != '#') std::abort();

    // The wide reader gets a buffer large enough for any 63-byte value.
    wchar_t wide[kSize + 1];
    const uint32_t wideCount = GetPrivateProfileStringW(ToWide(section).c_str(), ToWide(key).c_str(), L"default",
                                                        wide, kSize, ToWide(g_path).c_str());
    if (wideCount >= kSize || wide[wideCount] != 0) std::abort();
    // Names that survive the round trip through UTF-16 find the same value;
    // a narrow value cut inside a character is not compared.
    if (ToNarrow(ToWide(section)) == section && ToNarrow(ToWide(key)) == key && count < kSize - 4 &&
        ToWide(std::string(narrow, count)) != std::wstring(wide, wideCount))
        std::abort();
    GetPrivateProfileIntA(section.c_str(), key.c_str(), -1, g_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temp = std::getenv("TEMP");
    std::string folder = std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/qv_profile_fuzz.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    g_folder = folder;
    g_path = folder + "/fuzz.ini";
    std::atexit(&RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size < 1 + static_cast<size_t>(data[0])) return 0;
    const std::string name(reinterpret_cast<const char*>(data + 1), data[0]);
    std::FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    const size_t rest = size - 1 - data[0];
    if (rest > 0 && std::fwrite(data + 1 + data[0], 1, rest, file) != rest) std::abort();
    std::fclose(file);
    const std::string section = name.substr(0, name.find('\0'));
    Check(section, section);
    Check("Courier", "File0");
    Check("Courier", section);
    std::remove(g_path.c_str());
    return 0;
}
