// Walks the fuzzer's bytes as XML text for their nesting depth, parses the
// same buffer with TinyXML, and stops when the walk counted less than the
// depth TinyXML's recursion reached: the walk guards the parser's stack only
// if it never undercounts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/Common/Serialization/XmlText.h"
#include "Core/Common/Serialization/tests/ParsedDepth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string buffer = XmlParseBuffer(reinterpret_cast<const char*>(data), size);
    const int walked = XmlNestingDepth(buffer, 1 << 30);

    const int parsed = ParsedDepth(buffer);
    if (walked < parsed) std::abort();
    // The pretty printer takes any text.
    (void)XmlPrettyPrint(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
