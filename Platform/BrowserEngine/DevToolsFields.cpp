/*
 * Reads optional fields of DevTools messages without throwing: each reader checks the container
 * first and then the field's type, so calls can be chained without checks in between.
 */
#include "Platform/BrowserEngine/DevToolsFields.h"

namespace qvbrowser {

using Json = nlohmann::json;

std::string StringAt(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasString(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The reference points into `object`, or to one shared empty object that lasts until the program
// ends, so `object` must outlive its use.
const Json& ObjectAt(const Json& object, const char* key) {
    static const Json kEmpty = Json::object();
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : kEmpty;
}

std::optional<int64_t> IntegerAt(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace qvbrowser
