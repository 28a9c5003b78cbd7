#pragma once
// Command lines as argument vectors, for programs started without a shell.

#include <string>
#include <vector>

namespace QV_OS {

// The words of a command line: split at blanks (spaces and tabs), a pair of
// double quotes keeping blanks inside a word and being removed. An unclosed
// quote runs to the end; an empty or blank line gives no words, while ""
// gives one empty word.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace QV_OS
