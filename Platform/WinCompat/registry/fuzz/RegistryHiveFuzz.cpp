// A hive file of any bytes: parsing never fails hard, and a hive that parsed
// is written back into a text that reads as the same hive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/WinCompat/registry/RegistryHive.h"

namespace {

bool SameHive(const registry::Hive& a, const registry::Hive& b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (auto ita = a.keys.begin(), itb = b.keys.begin(); ita != a.keys.end(); ++ita, ++itb) {
        if (ita->first != itb->first || ita->second.path != itb->second.path) return false;
        if (ita->second.values.size() != itb->second.values.size()) return false;
        for (auto va = ita->second.values.begin(), vb = itb->second.values.begin(); va != ita->second.values.end();
             ++va, ++vb) {
            if (va->second.name != vb->second.name || va->second.type != vb->second.type ||
                va->second.bytes != vb->second.bytes)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    registry::Hive hive;
    if (!registry::ParseHive(text, &hive)) {
        if (!hive.keys.empty()) std::abort();
        return 0;
    }
    registry::Hive again;
    if (!registry::ParseHive(registry::FormatHive(hive), &again) || !SameHive(hive, again)) std::abort();
    registry::CpuIdentifierFromCpuInfo(text);
    return 0;
}
