#pragma once
// The registry as the tests look at it through the narrow calls (the
// registry's header stays in RegistryProbe.cpp: its error numbers clash
// with the window layer's).

#include <cstdint>
#include <string>

namespace portico_test {

// "UserName" of HKEY_CURRENT_USER\key as stored bytes (UTF-8, terminating
// zero included); `result` gets the registry's answer.
std::string ReadUserNameBytes(const std::string& key, int32_t* result);
// Writes "UserName" as REG_SZ bytes or as a REG_DWORD.
int32_t WriteUserNameBytes(const std::string& key, const std::string& bytes);
int32_t WriteUserNameNumber(const std::string& key, uint32_t number);
bool KeyExists(const std::string& key);

}  // namespace portico_test
