#pragma once
// Tokenizer: splits a text into identifier and punctuation tokens, with a
// cursor over the result, and joins tokens back into text. The reflected
// object layer reads property paths with it ("items[3].name",
// "owner->name").
//
// Rules: blanks are skipped; a letter, digit or '_' starts an identifier
// (kind 0) of letters, digits and '_'. Quotes (either kind) and brackets
// collect everything up to their closing character into the token's text;
// '-' always opens an arrow token closed by '>'; '.', '+', '*', '/' and '='
// give tokens with empty text; any other character gives a kind -1 token
// with empty text. A closing character that never comes ends the token at
// the end of the text.
//
// A Tokenizer is a plain value used by one thread at a time. GetText points
// into the token list and stays valid until the list changes.

#include <string>
#include <vector>

enum TokenKind {
    TK_Unknown = -1,
    TK_Identifier = 0,
    TK_Quoted = 1,    // "..." or '...'
    TK_Bracket = 2,   // [...]
    TK_Dot = 3,       // .
    TK_Arrow = 4,     // -...>
    TK_Equals = 5,    // =
    TK_Paren = 6,     // (...)
    TK_Plus = 7,      // +
    TK_Minus = 8,     // - (made only by code that builds tokens itself)
    TK_Star = 9,      // *
    TK_Slash = 10,    // /
};

struct Token {
    int kind = TK_Unknown;
    std::string text;
};

class Tokenizer {
public:
    Tokenizer() = default;
    explicit Tokenizer(const char* text) { Tokenize(text); }

    // Replaces the token list with the tokens of `text` (null is empty) and
    // puts the cursor on the first; returns the number of tokens.
    int Tokenize(const char* text);

    // Moves the cursor on; true while it is on a token.
    bool Next();
    // Kind and text of the token at the cursor; -1 and null off the list.
    int GetKind() const;
    const char* GetText() const;

    // Drops the tokens from `index` on (nothing when index is off the list).
    void Truncate(int index);
    // Truncate at the cursor; true when the cursor is still on a token.
    bool TruncateAtCurrent();
    void Clear();

    // The text of the tokens from `index` to the end; quoted text comes back
    // between double quotes, kind -1 tokens give nothing.
    std::string Join(int index = 0) const;

    int Current() const { return m_current; }
    int Count() const { return static_cast<int>(m_tokens.size()); }
    const std::vector<Token>& Tokens() const { return m_tokens; }
    std::vector<Token>& Tokens() { return m_tokens; }

private:
    bool OnToken() const { return m_current >= 0 && m_current < Count(); }

    int m_current = 0;
    std::vector<Token> m_tokens;
};
