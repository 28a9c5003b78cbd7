// Loads the input as a language file, as it stands, into an empty table and
// into one filled before, and checks what a table may hold: at most one
// record per three lines after the header, UTF-16 units only, texts that
// start and end with no white space but what an escape made, and every id
// of the first table present in the second.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Portico/LanguageTexts/LanguageTexts.h"

namespace {

std::string g_folder;

void Check(bool condition) {
    if (!condition) abort();
}

void RemoveFolder() {
    ::unlink((g_folder + "/fuzz.lang").c_str());
    ::rmdir(g_folder.c_str());
}

bool IsSpace(wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/qv_languagetexts_fuzz.XXXXXX";
    Check(::mkdtemp(pattern) != nullptr);
    g_folder = pattern;
    std::atexit(&RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    {
        std::ofstream out(g_folder + "/fuzz.lang", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        Check(out.good());
    }
    LanguageTexts::TextTable fresh;
    LanguageTexts::LoadLanguageFile(fresh, "fuzz", g_folder.c_str());
    LanguageTexts::TextTable filled = {{0, L"zero"}, {101, L"kept"}, {4294967295u, L"last"}};
    LanguageTexts::LoadLanguageFile(filled, "fuzz", g_folder.c_str());

    size_t lineFeeds = 0;
    for (size_t i = 0; i < size; ++i) lineFeeds += data[i] == '\n';
    Check(fresh.size() <= lineFeeds / 3 + 1);
    for (const auto& [id, text] : fresh) {
        Check(filled.count(id) && filled.at(id) == text);
        for (wchar_t c : text) Check(static_cast<uint32_t>(c) <= 0xFFFF);
        // Trimmed before decoding: an escape can only make a tab, line feed
        // or carriage return at either end, never a blank or a form feed.
        if (!text.empty()) {
            for (wchar_t end : {text.front(), text.back()}) {
                Check(!IsSpace(end) || end == L'\t' || end == L'\n' || end == L'\r');
            }
        }
    }
    Check(filled.count(101) && filled.count(0) && filled.count(4294967295u));
    return 0;
}
