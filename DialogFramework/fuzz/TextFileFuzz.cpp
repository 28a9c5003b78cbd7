// Reads the input as a text file through both ReadString forms, as it stands
// and behind a UTF-16 byte-order mark, so that both modes see every input,
// or behind 64 KiB of text, across the reader's buffer refill.
// The two forms must agree on the characters they give (line feeds and
// zero units aside).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DialogFramework/File.h"

namespace {

int g_fd = -1;
std::wstring g_path;

void Check(bool condition) {
    if (!condition) abort();
}

void Put(const std::string& bytes) {
    Check(ftruncate(g_fd, 0) == 0);
    Check(pwrite(g_fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
}

std::wstring ByLines(size_t limit) {
    Casement::CStdioFile file;
    Check(file.Open(g_path.c_str(), Casement::CFile::OpenRead));
    std::wstring all;
    Casement::CString line;
    size_t lines = 0;
    while (file.ReadString(line)) {
        Check(++lines <= limit);
        for (wchar_t unit : line.GetString()) {
            Check(unit != L'\r' && unit != L'\n' && static_cast<uint32_t>(unit) <= 0xFFFF);
        }
        for (wchar_t unit : line.GetString()) {
            if (unit != L'\0') all.push_back(unit);
        }
    }
    Check(file.GetPosition() == file.GetLength() - (file.IsUtf16() ? file.GetLength() % 2 : 0));
    return all;
}

std::wstring ByBuffer(size_t limit, UINT maximum) {
    Casement::CStdioFile file;
    Check(file.Open(g_path.c_str(), Casement::CFile::OpenRead));
    std::wstring all;
    std::vector<WCHAR> buffer(maximum + 1);
    size_t reads = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), L'\0');
        if (!file.ReadString(buffer.data(), maximum)) break;
        Check(++reads <= limit);
        // The buffer cannot tell a zero unit read from its fill; both forms
        // are compared without zero units.
        for (size_t i = 0; i < maximum; ++i) {
            if (buffer[i] != L'\n' && buffer[i] != L'\0') all.push_back(buffer[i]);
        }
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("textfile", MFD_CLOEXEC);
    Check(g_fd >= 0);
    std::string path = "/proc/self/fd/" + std::to_string(g_fd);
    g_path.assign(path.begin(), path.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const UINT maximum = 2 + (size ? data[0] % 15 : 0);
    // An input whose first byte is 0xF0 or above is put across the reader's
    // first 64 KiB refill instead, at a shift that byte chooses, and read
    // into a larger buffer, which crosses the padding in a few calls (these
    // runs are slow, so only a few inputs take them).
    const bool padded = size && data[0] >= 0xF0;
    const size_t shift = padded ? data[0] % 8 : 0;
    const std::string pad(padded ? 65536 - shift : 0, 'a');
    const struct {
        std::string bytes;
        UINT maximum;
    } forms[] = {
        {pad + input, padded ? 4096 + maximum : maximum},
        {"\xFF\xFE" + pad.substr(0, padded ? pad.size() - 2 : 0) + input, padded ? 4096 + maximum : maximum},
    };
    for (const auto& form : forms) {
        Put(form.bytes);
        // Line feeds aside, both forms give the same characters.
        Check(ByLines(form.bytes.size() + 1) == ByBuffer(form.bytes.size() + 1, form.maximum));
    }
    return 0;
}
