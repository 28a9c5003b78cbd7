// Runs Courier's start-up over a "Lang.txt", a "revision.dat" and an
// argument list made from the fuzzer's bytes. Input: a flags byte (bit 0:
// "Lang.txt" exists, bit 1: "revision.dat" exists beside the program), two
// length bytes, the two files' bytes, then the arguments separated by zero
// bytes. The language code must stay within LanguageCode::kMaxLength bytes
// and load a language file only from a plain folder beside the program (one
// outside it holds a file too, and must never load); the revision has no
// white space at its ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BugReport/Courier/CourierApp.h"
#include "Platform/QVCommon/libKal/LanguageCode.h"

namespace {

std::string g_folder;

void RemoveFolder() {
    std::error_code error;
    std::filesystem::remove_all(g_folder, error);
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

bool IsWhiteSpace(wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* temp = std::getenv("TEMP");
    std::string folder = std::string(temp != nullptr && *temp != 0 ? temp : "/tmp") + "/qv_courier_startup_fuzz.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    g_folder = folder;
    std::atexit(&RemoveFolder);
    // Language files: one in a plain folder beside the program, one in a
    // folder above it that no code may reach.
    const uint8_t text[] = "header\n111\nSend\nSenden\n";
    for (const char* dir : {"/bin", "/bin/de-DE", "/x"}) {
        if (mkdir((g_folder + dir).c_str(), 0700) != 0) std::abort();
    }
    WriteFile(g_folder + "/bin/de-DE/Courier.lang", text, sizeof text - 1);
    WriteFile(g_folder + "/x/Courier.lang", text, sizeof text - 1);
    theApp.SetProgramPath(g_folder + "/bin/Courier");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size < 3u + data[1] + data[2]) return 0;
    const uint8_t flags = data[0];
    const uint8_t* lang = data + 3;
    const uint8_t* revision = lang + data[1];
    const uint8_t* rest = revision + data[2];
    const size_t restSize = size - 3 - data[1] - data[2];

    const std::string langPath = g_folder + "/Lang.txt";
    const std::string revisionPath = g_folder + "/bin/revision.dat";
    std::remove(langPath.c_str());
    std::remove(revisionPath.c_str());
    if (flags & 1) WriteFile(langPath, lang, data[1]);
    if (flags & 2) WriteFile(revisionPath, revision, data[2]);

    std::vector<std::string> arguments;
    if (restSize > 0) {
        const std::string all(reinterpret_cast<const char*>(rest), restSize);
        size_t start = 0;
        while (arguments.size() < 8) {
            const size_t end = all.find('\0', start);
            arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    theApp.SetArguments(arguments);
    if (!theApp.Startup()) std::abort();

    const CourierStartup& startup = theApp.StartupResult();
    if (startup.languageCode.size() > LanguageCode::kMaxLength) std::abort();
    if (startup.languageLoaded != (startup.languageCode == "de-DE")) std::abort();
    const std::wstring& text = startup.revision;
    if (!text.empty() && (IsWhiteSpace(text.front()) || IsWhiteSpace(text.back()))) std::abort();
    if (startup.crash !=
        (arguments.size() > 1 || (arguments.size() == 1 && arguments[0].find(' ') != std::string::npos)))
        std::abort();
    return 0;
}
