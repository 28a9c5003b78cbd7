// Reads the input as dialog initialisation data of exactly its size and checks
// that every record found lies inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DialogFramework/DataExchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught.
    std::vector<BYTE> bytes(data, data + size);
    std::vector<Casement::DlgInitRecord> records;
    Casement::ReadDialogInitData(bytes.data(), bytes.size(), &records);
    const BYTE* begin = bytes.data();
    const BYTE* end = begin + bytes.size();
    const BYTE* last = begin;
    for (const auto& record : records) {
        if (record.id == 0 || record.data < last + 8 || record.data > end ||
            record.length > static_cast<size_t>(end - record.data))
            abort();
        if (record.state < record.data || record.state + record.stateLength != record.data + record.length) abort();
        last = record.data + record.length;
    }
    return 0;
}
