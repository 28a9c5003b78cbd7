/*
 * Splits a command line in a single pass, with one flag for open quotes and one for a begun word.
 */
#include "Platform/QVCommon/libKal/CommandLine.h"

namespace QV_OS {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            // Quotes may open inside a word: a"b c"d gives ab cd.
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace QV_OS
