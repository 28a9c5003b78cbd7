#pragma once
// Environment variables ("NAME=value") set for the programs a test starts
// while the object lives, unset when it ends; then `after` ("NAME=value"),
// when given, is set. One thread; the environment is the process's.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class ScopedVariables {
public:
    explicit ScopedVariables(const std::vector<std::string>& variables, std::string after = std::string())
        : m_after(std::move(after)) {
        for (const std::string& variable : variables) {
            const size_t equals = variable.find('=');
            m_names.push_back(variable.substr(0, equals));
            ::setenv(m_names.back().c_str(), equals == std::string::npos ? "" : variable.c_str() + equals + 1, 1);
        }
    }
    ~ScopedVariables() {
        for (const std::string& name : m_names) ::unsetenv(name.c_str());
        if (m_after.empty()) return;
        const size_t equals = m_after.find('=');
        ::setenv(m_after.substr(0, equals).c_str(), equals == std::string::npos ? "" : m_after.c_str() + equals + 1,
                 1);
    }
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

private:
    std::vector<std::string> m_names;
    std::string m_after;
};

}  // namespace qvtest
