// The tagged payload reader: the input is a page's call as the binding
// hands it over, or a list or a message name the render side sent.
// Whatever decodes must encode and decode again to the same text.

#include <cstdint>
#include <string_view>

#include "Platform/BrowserEngine/TaggedPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::wstring name;
    CefRefPtr<CefListValue> list;
    if (qvbrowser::DecodeCall(text, &name, &list) || qvbrowser::DecodeList(text, &list)) {
        const std::string encoded = qvbrowser::EncodeList(*list);
        CefRefPtr<CefListValue> again;
        if (!qvbrowser::DecodeList(encoded, &again) || qvbrowser::EncodeList(*again) != encoded) __builtin_trap();
    }
    CefString messageName;
    if (qvbrowser::DecodeName(text, &messageName)) {
        const std::string encoded = qvbrowser::EncodeName(messageName);
        CefString again;
        if (!qvbrowser::DecodeName(encoded, &again) || again.ToWString() != messageName.ToWString()) __builtin_trap();
    }
    return 0;
}
