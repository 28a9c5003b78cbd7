// Reads the input as a UTF-16 message format (two bytes a unit, little
// endian) after one byte that gives the number of inserts, zero to three.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DialogFramework/String.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t count = data[0] % 4;
    std::wstring format;
    for (size_t i = 1; i + 1 < size; i += 2) format.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const LPCWSTR inserts[] = {L"one", L"", L"\xD83D\xDE00"};
    Casement::CString text;
    text.FormatMessageList(format.c_str(), inserts, count);
    // Each unit of the format gives at most CR LF or one insert's text.
    if (text.GetString().size() > 3 * format.size()) abort();
    return 0;
}
