// Object files as resources: bytes from a package (or a loose file) read by
// the object-file loader into a LocaleManager, as "Overrides.xml" is. The
// first byte chooses the resource name, so every road is taken: the ".bin"
// name (binary stream from the first byte), an XML name (binary behind
// "BINd", else XML object text) and names shorter than the ".bin" test.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/ResourceManagement/ResourceLoaders.h"
#include "Platform/QVCommon/libLog/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        SetLogLevel(LL_None);
        return true;
    }();
    (void)quiet;
    if (size == 0 || size > (1u << 20)) return 0;
    static const char* const kNames[] = {"Overrides.xml", "a.bin", "ab", "", "x.bin.xml"};
    const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    const uint32_t count = static_cast<uint32_t>(size - 1);
    // As the manager hands them out: exactly the bytes and a zero behind.
    auto* bytes = static_cast<uint8_t*>(std::malloc(count + 1));
    std::memcpy(bytes, data + 1, count);
    bytes[count] = 0;
    ResourceBuffer buffer = MakeResourceBuffer(bytes);
    PropertyClassFileLoader<LocaleManager> loader;
    SharedPointer<LocaleManager> object = loader.Create();
    loader.Load(name, *object, buffer, count, "", "");
    return 0;
}
