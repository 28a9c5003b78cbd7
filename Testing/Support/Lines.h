#pragma once
// A text as its lines (without their line feeds), for tests that read
// files line by line.

#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace qvtest
