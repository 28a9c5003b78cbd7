/*
 * Splits text into words in one pass over its characters, then looks words up by index in the
 * resulting list.
 */
#include "Core/Common/FileLayer/Volumes/WordList.h"

#include "Core/Common/Utility/TextUtils.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

WordList::WordList(const std::string& text, bool keepQuotes) {
    std::string word;
    char quote = 0;
    for (char c : text) {
        // Inside quotes only the same quote character ends the run, so blanks and the other quote
        // stay in the word; an unclosed quote runs to the end of the text.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
                if (keepQuotes) word += c;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            if (keepQuotes) word += c;
        } else if (IsBlank(c)) {
            if (!word.empty()) m_words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) m_words.push_back(word);
}

int WordList::Find(const std::string& name, int valuesNeeded, int start) const {
    // With the words -u, *.ogg, -c, a search for -c needing one value gives -1, as 2 + 1 < 3
    // fails.
    for (int i = start < 0 ? 0 : start; i + valuesNeeded < GetCount(); ++i) {
        if (CompareNoCase(m_words[static_cast<size_t>(i)].c_str(), name.c_str()) == 0) return i;
    }
    return -1;
}

std::string WordList::GetWord(int index) const {
    return index >= 0 && index < GetCount() ? m_words[static_cast<size_t>(index)] : std::string();
}
