#include "Core/Common/Serialization/XmlText.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The parser's character classes, with the same C library calls, so the
// walk follows the process locale exactly as the parser does.
bool IsWhiteSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\n' || c == '\r';
}
bool IsNameStart(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 127 ? std::isalpha(byte) != 0 : true) || c == '_';
}
bool IsNameChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 127 ? std::isalnum(byte) != 0 : true) || c == '_' || c == '-' || c == '.' || c == ':';
}
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// True when `tag` starts at `p`: a prefix test that stops at the text's end.
bool StartsWith(const char* p, const char* tag, bool ignoreCase = false) {
    for (; *tag != 0; ++p, ++tag) {
        if (*p == 0) return false;
        if (ignoreCase ? Lower(*p) != Lower(*tag) : *p != *tag) return false;
    }
    return true;
}

// Bytes of a UTF-8 character by its lead byte, as the parser counts them:
// an invalid lead byte counts as one.
int Utf8Length(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    if (byte >= 0xC2 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF4) return 4;
    return 1;
}

enum class Encoding { kUnknown, kUtf8, kLegacy };
enum class Node { kNone, kDeclaration, kComment, kCData, kUnknown, kElement };

// One walk over a buffer. Every function takes and returns the read
// position; null stands for the parser's error return, after which nothing
// more is parsed.
class NestingWalk {
public:
    NestingWalk(const char* text, int limit) : m_text(text), m_limit(limit) {}

    int Run();

private:
    const char* SkipWhiteSpace(const char* p) const;
    Node Identify(const char* p) const;
    const char* ReadName(const char* p) const;
    const char* GetChar(const char* p, std::string* value) const;
    const char* GetEntity(const char* p, std::string* value) const;
    const char* ReadQuoted(const char* p, char quote, std::string* value) const;
    const char* Attribute(const char* p, std::string* value) const;
    const char* Text(const char* p) const;
    const char* Leaf(Node kind, const char* p, std::string* encoding) const;
    const char* Declaration(const char* p, std::string* encoding) const;
    const char* Element(const char* p);

    const char* m_text;
    int m_limit;
    Encoding m_encoding = Encoding::kUnknown;
    int m_depth = 0;
    int m_deepest = 0;
    bool m_tooDeep = false;
    // The names of the open elements, innermost last.
    std::vector<std::pair<const char*, size_t>> m_open;
};

const char* NestingWalk::SkipWhiteSpace(const char* p) const {
    if (p == nullptr || *p == 0) return nullptr;
    while (*p != 0) {
        if (m_encoding == Encoding::kUtf8) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            // Byte-order marks and the two non-characters count as blanks.
            if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)))) {
                p += 3;
                continue;
            }
        }
        if (!IsWhiteSpace(*p)) break;
        ++p;
    }
    return p;
}

Node NestingWalk::Identify(const char* p) const {
    p = SkipWhiteSpace(p);
    if (p == nullptr || *p != '<') return Node::kNone;
    if (StartsWith(p, "<?xml", true)) return Node::kDeclaration;
    if (StartsWith(p, "<!--")) return Node::kComment;
    if (StartsWith(p, "<![CDATA[")) return Node::kCData;
    if (StartsWith(p, "<!")) return Node::kUnknown;
    if (IsNameStart(p[1])) return Node::kElement;
    return Node::kUnknown;
}

const char* NestingWalk::ReadName(const char* p) const {
    if (p == nullptr || *p == 0 || !IsNameStart(*p)) return nullptr;
    while (*p != 0 && IsNameChar(*p)) ++p;
    return p;
}

const char* NestingWalk::GetChar(const char* p, std::string* value) const {
    const int length = m_encoding == Encoding::kUtf8 ? Utf8Length(*p) : 1;
    if (length == 1) {
        if (*p == '&') return GetEntity(p, value);
        if (value != nullptr) *value += *p;
        return p + 1;
    }
    // The parser steps over the whole character, whatever its bytes are.
    if (value != nullptr) {
        for (int i = 0; i < length && p[i] != 0; ++i) *value += p[i];
    }
    return p + length;
}

const char* NestingWalk::GetEntity(const char* p, std::string* value) const {
    if (p[1] == '#' && p[2] != 0) {
        // A character reference: every character between "&#x" (or "&#")
        // and the next ';' must be a digit of its base, else an error.
        const bool hex = p[2] == 'x';
        if (hex && p[3] == 0) return nullptr;
        const char* end = std::strchr(hex ? p + 3 : p + 2, ';');
        if (end == nullptr) return nullptr;
        unsigned long code = 0;
        unsigned multiplier = 1;
        for (const char* q = end - 1; *q != (hex ? 'x' : '#'); --q) {
            unsigned digit = 0;
            if (*q >= '0' && *q <= '9') {
                digit = static_cast<unsigned>(*q - '0');
            } else if (hex && *q >= 'a' && *q <= 'f') {
                digit = static_cast<unsigned>(*q - 'a' + 10);
            } else if (hex && *q >= 'A' && *q <= 'F') {
                digit = static_cast<unsigned>(*q - 'A' + 10);
            } else {
                return nullptr;
            }
            code += multiplier * digit;
            multiplier *= hex ? 16 : 10;
        }
        // Only a declaration's value is kept, and the declaration that sets
        // the encoding is read before the encoding is known: one byte.
        if (value != nullptr) *value += static_cast<char>(code);
        return end + 1;
    }
    static const char* const kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    static const char kCharacters[] = {'&', '<', '>', '"', '\''};
    for (size_t i = 0; i < sizeof kCharacters; ++i) {
        const size_t length = std::strlen(kEntities[i]);
        if (std::strncmp(kEntities[i], p, length) == 0) {
            if (value != nullptr) *value += kCharacters[i];
            return p + length;
        }
    }
    // An unknown entity: the '&' is passed over and adds nothing.
    return p + 1;
}

const char* NestingWalk::ReadQuoted(const char* p, char quote, std::string* value) const {
    while (p != nullptr && *p != 0 && *p != quote) p = GetChar(p, value);
    if (p != nullptr && *p != 0) ++p;
    return (p != nullptr && *p != 0) ? p : nullptr;
}

const char* NestingWalk::Attribute(const char* p, std::string* value) const {
    p = SkipWhiteSpace(p);
    if (p == nullptr || *p == 0) return nullptr;
    p = ReadName(p);
    if (p == nullptr || *p == 0) return nullptr;
    p = SkipWhiteSpace(p);
    if (p == nullptr || *p != '=') return nullptr;
    p = SkipWhiteSpace(p + 1);
    if (p == nullptr || *p == 0) return nullptr;
    if (value != nullptr) value->clear();
    if (*p == '\'' || *p == '"') return ReadQuoted(p + 1, *p, value);
    // An unquoted value runs to a blank, '/' or '>'; a quote inside it is an
    // error.
    while (*p != 0 && !IsWhiteSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') return nullptr;
        if (value != nullptr) *value += *p;
        ++p;
    }
    return p;
}

const char* NestingWalk::Text(const char* p) const {
    // White space is condensed: blanks are passed one by one, every other
    // character as the parser reads it, up to the next '<'.
    p = SkipWhiteSpace(p);
    while (p != nullptr && *p != 0 && *p != '<') p = IsWhiteSpace(*p) ? p + 1 : GetChar(p, nullptr);
    if (p == nullptr || *p == 0) return nullptr;
    // The parser takes the '<' and hands it back, but fails when the text
    // ends right behind it.
    return p[1] != 0 ? p : nullptr;
}

const char* NestingWalk::Declaration(const char* p, std::string* encoding) const {
    p = SkipWhiteSpace(p) + 5;
    while (p != nullptr && *p != 0) {
        if (*p == '>') return p + 1;
        p = SkipWhiteSpace(p);
        if (*p == 0) return nullptr;
        if (StartsWith(p, "version", true) || StartsWith(p, "standalone", true)) {
            p = Attribute(p, nullptr);
        } else if (StartsWith(p, "encoding", true)) {
            p = Attribute(p, encoding);
        } else {
            while (*p != 0 && *p != '>' && !IsWhiteSpace(*p)) ++p;
        }
    }
    return nullptr;
}

const char* NestingWalk::Leaf(Node kind, const char* p, std::string* encoding) const {
    switch (kind) {
        case Node::kDeclaration:
            return Declaration(p, encoding);
        case Node::kComment:
            p += 4;
            while (*p != 0 && !StartsWith(p, "-->")) ++p;
            return *p != 0 ? p + 3 : p;
        case Node::kCData:
            p += 9;
            while (*p != 0 && !StartsWith(p, "]]>")) ++p;
            if (*p == 0) return nullptr;
            p += 3;
            return *p != 0 ? p : nullptr;
        case Node::kUnknown:
            p = SkipWhiteSpace(p) + 1;
            while (*p != 0 && *p != '>') ++p;
            return *p == '>' ? p + 1 : p;
        case Node::kNone:
        case Node::kElement:
            break;
    }
    return nullptr;
}

// An element and everything inside it, with the open elements on a stack
// of their own instead of the parser's recursion.
const char* NestingWalk::Element(const char* p) {
    for (;;) {
        // The start tag at p.
        if (++m_depth > m_deepest) m_deepest = m_depth;
        if (m_depth > m_limit) {
            m_tooDeep = true;
            return nullptr;
        }
        const char* name = SkipWhiteSpace(SkipWhiteSpace(p) + 1);
        p = ReadName(name);
        if (p == nullptr || *p == 0) return nullptr;
        const size_t nameLength = static_cast<size_t>(p - name);
        for (;;) {
            p = SkipWhiteSpace(p);
            if (p == nullptr || *p == 0) return nullptr;
            if (*p == '/') {
                if (p[1] != '>') return nullptr;
                p += 2;
                --m_depth;
                break;
            }
            if (*p == '>') {
                ++p;
                m_open.emplace_back(name, nameLength);
                break;
            }
            p = Attribute(p, nullptr);
            if (p == nullptr || *p == 0) return nullptr;
        }
        // The content of the innermost open element, until a child element
        // starts or the outermost element has ended.
        for (;;) {
            if (m_open.empty()) return p;
            p = SkipWhiteSpace(p);
            if (p == nullptr || *p == 0) return nullptr;
            if (*p != '<') {
                p = Text(p);
                continue;
            }
            if (StartsWith(p, "</")) {
                const auto [openName, openLength] = m_open.back();
                if (std::strncmp(p + 2, openName, openLength) != 0) return nullptr;
                p = SkipWhiteSpace(p + 2 + openLength);
                if (p == nullptr || *p != '>') return nullptr;
                ++p;
                m_open.pop_back();
                --m_depth;
                continue;
            }
            const Node kind = Identify(p);
            if (kind == Node::kElement) break;
            // A declaration inside an element does not change the encoding.
            std::string ignored;
            p = Leaf(kind, p, &ignored);
        }
    }
}

int NestingWalk::Run() {
    const char* p = m_text;
    if (*p == 0) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) m_encoding = Encoding::kUtf8;
    p = SkipWhiteSpace(p);
    while (p != nullptr && *p != 0) {
        const Node kind = Identify(p);
        if (kind == Node::kNone) break;
        std::string encoding;
        p = kind == Node::kElement ? Element(p) : Leaf(kind, p, &encoding);
        if (m_tooDeep) return m_limit + 1;
        // The first declaration at the top level fixes the encoding.
        if (kind == Node::kDeclaration && m_encoding == Encoding::kUnknown) {
            const char* name = encoding.c_str();
            m_encoding = *name == 0 || StartsWith(name, "UTF-8", true) || StartsWith(name, "UTF8", true)
                             ? Encoding::kUtf8
                             : Encoding::kLegacy;
        }
        p = SkipWhiteSpace(p);
    }
    return m_deepest;
}

}  // namespace

std::string XmlParseBuffer(const char* text, size_t length) {
    std::string buffer;
    buffer.reserve(length + 4);
    if (length != 0) buffer.assign(text, length);
    buffer.append(4, '\0');
    return buffer;
}

int XmlNestingDepth(const std::string& buffer, int limit) {
    return NestingWalk(buffer.c_str(), limit).Run();
}

std::string XmlPrettyPrint(const std::string& compact) {
    std::string out;
    out.reserve(compact.size() + compact.size() / 2);
    int indent = 0;
    bool closed = false;
    auto lineBreak = [&out, &indent] {
        out += "\r\n";
        out.append(static_cast<size_t>(indent > 0 ? indent : 0), ' ');
    };
    for (size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (c == '<' && i + 1 < compact.size() && compact[i + 1] == '/') {
            indent -= 3;
            if (closed) lineBreak();
            closed = true;
        } else if (c == '<') {
            if (i != 0) lineBreak();
            indent += 3;
            closed = false;
        } else if (c == '>' && i != 0 && compact[i - 1] == '/') {
            indent -= 3;
            closed = true;
        }
        out += c;
    }
    return out;
}
