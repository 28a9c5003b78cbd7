// Reads the input as a dialog template of exactly its size, in whichever
// layout its signature word names, and checks what the preprocessing found.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DialogFramework/Dialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past the end is caught.
    std::vector<BYTE> bytes(data, data + size);
    Casement::TemplatePreprocess result;
    if (!Casement::PreprocessTemplate(bytes.data(), bytes.size(), &result)) return 0;
    if (result.items.empty()) abort();
    if (result.items[0] == -1) {
        if (!result.stripped.empty() || result.items.size() > 1 + size / 18) abort();
        return 0;
    }
    if (result.items.back() != -1) abort();
    // Every removed item lies inside the template; the copy is never larger
    // than the template plus the alignment of its items.
    for (size_t i = 0; i + 1 < result.items.size(); ++i) {
        const intptr_t at = result.items[i];
        if (at != 0 && (at < reinterpret_cast<intptr_t>(bytes.data()) ||
                        at >= reinterpret_cast<intptr_t>(bytes.data() + size)))
            abort();
    }
    if (result.stripped.size() > size + 3 * result.items.size()) abort();
    return 0;
}
