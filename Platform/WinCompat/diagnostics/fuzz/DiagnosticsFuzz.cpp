// The display diagnostics over a fixture tree made from the fuzzer's bytes:
// the input is cut at each 0xFE byte into the contents of the fixture's
// files, in the order below. The output must parse with TinyXML and be
// valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <tinyxml.h>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/WinCompat/diagnostics/DisplayDiagnostics.h"

namespace {

const char* const kFiles[] = {
    "etc/os-release",
    "proc/sys/kernel/hostname",
    "sys/class/dmi/id/sys_vendor",
    "sys/class/dmi/id/product_name",
    "proc/cpuinfo",
    "proc/meminfo",
    "sys/class/drm/card0/device/vendor",
    "sys/class/drm/card0-HDMI-A-1/status",
    "sys/class/drm/card0-HDMI-A-1/modes",
};

std::string g_root;

// The temporary folder goes when the program ends.
void RemoveFolder() {
    std::error_code error;
    std::filesystem::remove_all(g_root, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temp = std::getenv("TEMP");
    std::string folder = std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/qv_diagnostics_fuzz.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    g_root = folder;
    std::atexit(&RemoveFolder);
    for (const char* file : kFiles)
        std::filesystem::create_directories(std::filesystem::path(g_root + "/" + file).parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (const char* file : kFiles) {
        const size_t end = start <= input.size() ? input.find('\xFE', start) : std::string::npos;
        const std::string piece = start <= input.size() ? input.substr(start, end == std::string::npos ? end : end - start)
                                                        : std::string();
        std::ofstream(g_root + "/" + file, std::ios::binary | std::ios::trunc) << piece;
        start = end == std::string::npos ? input.size() + 1 : end + 1;
    }
    const std::string xml = DisplayDiagnosticsXml(g_root);
    TiXmlDocument document;
    document.Parse(xml.c_str());
    if (document.Error()) std::abort();
    // Valid UTF-8 without a zero byte survives the strict round trip.
    if (ToNarrow(ToWide(xml)) != xml) std::abort();
    return 0;
}
