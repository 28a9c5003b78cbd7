#pragma once
// A file's whole text, and a text as its lines (without their line feeds),
// for tests that read what a program wrote.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

// The whole file, or "" when it can't be read.
inline std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
        std::fclose(in);
    }
    return text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace qvtest
