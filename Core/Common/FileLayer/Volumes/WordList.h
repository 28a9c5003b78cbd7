#pragma once
// WordList: a text split into words at blanks, with quoted runs ('...' or
// "...") kept as one word, and a finder of switches among the words. The
// package volume reads its option text ("-u *.ogg,*.mp3 -c") with it.
//
// The quote characters are dropped unless asked to keep them; empty words
// are never produced. A plain value; one thread uses it at a time.

#include <string>
#include <vector>

class WordList {
public:
    explicit WordList(const std::string& text, bool keepQuotes = false);

    // The first index from `start` whose word equals `name` ignoring ASCII
    // case and is followed by at least `valuesNeeded` words; -1 otherwise.
    int Find(const std::string& name, int valuesNeeded, int start) const;
    // The word, or the empty text for an index outside the list.
    std::string GetWord(int index) const;
    int GetCount() const { return static_cast<int>(m_words.size()); }

private:
    std::vector<std::string> m_words;
};
