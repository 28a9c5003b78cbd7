// Resource descriptions from untrusted text through the compiler; the files
// a description names are served from memory.

#include "Platform/WinCompat/ui/rc/RcCompiler.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qvrc::Compiled compiled =
        qvrc::Compile(text, "fuzz.rc", "in", [](const std::string& path, std::vector<uint8_t>* bytes) {
            if (path.find("missing") != std::string::npos) return false;
            bytes->assign(path.begin(), path.end());
            return true;
        });
    if (compiled.ok) qvrc::EmitSource(compiled.resources);
    return 0;
}
