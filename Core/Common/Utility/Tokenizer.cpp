/*
 * Splits a text into a flat token list in one pass from left to right, and writes such a list back
 * as text. One table of punctuation rows serves both directions: Tokenize finds a row by its
 * opening character, Join by its token kind. The cursor is a plain index that GetKind and GetText
 * check against the current count, so it may stand past the end after tokens are dropped.
 */
#include "Core/Common/Utility/Tokenizer.h"

#include <cctype>

namespace {

struct Punctuation {
    char open;
    char close;  // 0 when the token has no closing character
    int kind;
};

// Searched from the top; the first row whose opening character matches wins,
// so '-' always opens an arrow.
constexpr Punctuation kPunctuation[] = {
    {'"', '"', TK_Quoted}, {'\'', '\'', TK_Quoted}, {'[', ']', TK_Bracket}, {'-', '>', TK_Arrow},
    {'(', ')', TK_Paren},  {'.', 0, TK_Dot},        {'+', 0, TK_Plus},      {'-', 0, TK_Minus},
    {'*', 0, TK_Star},     {'/', 0, TK_Slash},      {'=', 0, TK_Equals},
};

const Punctuation* RowForCharacter(char c) {
    for (const Punctuation& row : kPunctuation) {
        if (row.open == c) return &row;
    }
    return nullptr;
}

// Two rows have the kind TK_Quoted; the double-quote row stands first, so 'a' is joined back as
// "a".
const Punctuation* RowForKind(int kind) {
    for (const Punctuation& row : kPunctuation) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

// The cast matters for bytes above 127: std::isspace is undefined for a negative char other than
// EOF.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// False for the terminating zero, which is what ends the identifier loop in Tokenize at the end of
// the text.
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

int Tokenizer::Tokenize(const char* text) {
    m_tokens.clear();
    m_current = 0;
    if (!text) return 0;
    const char* p = text;
    while (*p) {
        if (IsSpace(*p)) {
            ++p;
            continue;
        }
        Token token;
        if (IsIdentifierChar(*p)) {
            token.kind = TK_Identifier;
            while (IsIdentifierChar(*p)) token.text.push_back(*p++);
        } else if (const Punctuation* row = RowForCharacter(*p)) {
            token.kind = row->kind;
            ++p;
            // In owner->name the '-' row closes with '>', which follows at once, so the arrow
            // token has empty text and name starts a new identifier.
            if (row->close) {
                while (*p && *p != row->close) token.text.push_back(*p++);
                if (*p) ++p;  // the closing character is consumed, not kept
            }
        } else {
            token.kind = TK_Unknown;
            ++p;
        }
        m_tokens.push_back(std::move(token));
    }
    return Count();
}

bool Tokenizer::Next() {
    if (m_current < Count()) ++m_current;
    return m_current < Count();
}

int Tokenizer::GetKind() const { return OnToken() ? m_tokens[m_current].kind : TK_Unknown; }

const char* Tokenizer::GetText() const { return OnToken() ? m_tokens[m_current].text.c_str() : nullptr; }

void Tokenizer::Truncate(int index) {
    if (index >= 0 && index < Count()) m_tokens.resize(static_cast<size_t>(index));
}

bool Tokenizer::TruncateAtCurrent() {
    Truncate(m_current);
    return m_current < Count();
}

void Tokenizer::Clear() {
    m_tokens.clear();
    m_current = 0;
}

std::string Tokenizer::Join(int index) const {
    std::string out;
    // A negative index starts at the first token. Blanks left no token, so "a b" joins to "ab".
    for (int i = index < 0 ? 0 : index; i < Count(); ++i) {
        const Token& token = m_tokens[i];
        if (token.kind == TK_Identifier) {
            out += token.text;
            continue;
        }
        const Punctuation* row = RowForKind(token.kind);
        if (!row) continue;
        out.push_back(row->open);
        out += token.text;
        if (row->close) out.push_back(row->close);
    }
    return out;
}
