#pragma once
// Readers of DevTools message fields that may be missing or of another
// type. Everything Chromium sends is outside input, and nlohmann's own
// getters throw on a wrong type; these answer empty instead.
//
// Threads: any; they only read what they are given.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvbrowser {

// The string at `key`; empty when `object` is no object or the field is
// missing or no string.
std::string StringAt(const nlohmann::json& object, const char* key);
// Whether `object` has a string at `key`.
bool HasString(const nlohmann::json& object, const char* key);
// The object at `key`; an empty object when there is none.
const nlohmann::json& ObjectAt(const nlohmann::json& object, const char* key);
// The integer at `key`; none when it is missing or no integer.
std::optional<int64_t> IntegerAt(const nlohmann::json& object, const char* key);

}  // namespace qvbrowser
