/*
 * Turns lists of tagged values into text and back, for function calls, process messages and their
 * names. Decoding runs through one Reader per text, which walks forward over the characters,
 * checks them as it goes, and has Value and Elements call each other for nested lists. Each
 * decoder first holds the text against the byte limit and gives out its result only after the
 * whole text has been read. AppendList and AppendString do the encoding; their output must stay
 * within what Reader accepts, so a new tag has to be added on both sides.
 */
#include "Platform/BrowserEngine/TaggedPayload.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace qvbrowser {
namespace {

// A reader over the text with the limits; every method returns false on
// anything it does not expect and leaves the reader failed.
class Reader {
public:
    // Text and limits are referred to, not copied, so both must outlive the reader.
    Reader(std::string_view text, const PayloadLimits& limits) : m_text(text), m_limits(limits) {}

    bool AtEnd() {
        SkipSpace();
        return m_at == m_text.size();
    }

    // On a mismatch only white space is consumed, so a caller can also use this to ask whether
    // another comma follows.
    bool Expect(char c) {
        SkipSpace();
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }

    bool Peek(char c) {
        SkipSpace();
        return m_at < m_text.size() && m_text[m_at] == c;
    }

    // A JSON string as UTF-16 units.
    bool String(std::wstring* out) {
        out->clear();
        if (!Expect('"')) return false;
        while (m_at < m_text.size()) {
            const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!Escape(out)) return false;
                continue;
            }
            if (!Utf8(out)) return false;
        }
        return false;
    }

    // A JSON number that is an integer within int32.
    bool Int(int* out) {
        SkipSpace();
        const size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        const size_t digits = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
        // The order matters: m_text[digits] may be read only once a digit is known to be there.
        // Ten digits are enough for any int32 and keep the sum below well inside int64. "007" is
        // refused, while "-0" reads as 0.
        if (m_at == digits || m_at - digits > 10 || (m_text[digits] == '0' && m_at - digits > 1)) return false;
        int64_t value = 0;
        for (size_t i = digits; i < m_at; ++i) value = value * 10 + (m_text[i] - '0');
        if (m_text[start] == '-') value = -value;
        // Tested after the sign is applied, so -2147483648 passes and 2147483648 does not.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
        *out = static_cast<int>(value);
        return true;
    }

    bool Bool(bool* out) {
        SkipSpace();
        // substr stops at the end of the text, so a rest that is too short just compares unequal.
        // "truex" passes here and fails on the bracket expected next.
        if (m_text.substr(m_at, 4) == "true") {
            m_at += 4;
            *out = true;
            return true;
        }
        if (m_text.substr(m_at, 5) == "false") {
            m_at += 5;
            *out = false;
            return true;
        }
        return false;
    }

    // One tagged value into `list` at `index`; `depth` counts enclosing lists.
    bool Value(CefListValue& list, size_t index, int depth) {
        // Counted over the whole text, lists included: ["a",["i",1],["i",2]] is three values.
        // Counting before reading stops a long text at the limit, before more is stored.
        if (++m_values > m_limits.maxValues) return false;
        if (!Expect('[')) return false;
        std::wstring tag;
        if (!String(&tag)) return false;
        if (tag == L"a") {
            // Bounds the recursion through Elements, and so the stack. With maxDepth 2 a list
            // within a list is read, and a third one inside it is refused.
            if (depth >= m_limits.maxDepth) return false;
            CefRefPtr<CefListValue> inner = CefListValue::Create();
            if (!Elements(*inner, depth + 1)) return false;
            // Elements has consumed the closing bracket, so the check for it at the end must not
            // run for lists.
            return list.SetList(index, inner);
        }
        // An unknown tag matches no branch below and leaves this false.
        bool ok = false;
        if (tag == L"s") {
            std::wstring text;
            ok = Expect(',') && String(&text) && list.SetString(index, text);
        } else if (tag == L"b") {
            bool value = false;
            ok = Expect(',') && Bool(&value) && list.SetBool(index, value);
        } else if (tag == L"i") {
            int value = 0;
            ok = Expect(',') && Int(&value) && list.SetInt(index, value);
        } else if (tag == L"d") {
            // A double travels as a string because JSON has no number for NaN or the infinities.
            std::wstring text;
            double value = 0;
            ok = Expect(',') && String(&text) && ParseDouble(text, &value) && list.SetDouble(index, value);
        } else if (tag == L"o") {
            ok = list.SetNull(index);
        }
        return ok && Expect(']');
    }

    // The rest of a list after its tag: (',' value)* ']'.
    bool Elements(CefListValue& list, int depth) {
        size_t index = 0;
        while (!Peek(']')) {
            if (!Expect(',') || !Value(list, index++, depth)) return false;
        }
        return Expect(']');
    }

    // '[' values ']' without a tag: a call's arguments.
    bool Arguments(CefListValue& list) {
        if (!Expect('[')) return false;
        size_t index = 0;
        if (Peek(']')) return Expect(']');
        do {
            // The argument list itself counts neither as a value nor as a level, so its elements
            // start at depth 0. A comma must be followed by a value, which refuses a trailing one.
            if (!Value(list, index++, 0)) return false;
        } while (Expect(','));
        return Expect(']');
    }

private:
    void SkipSpace() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
            ++m_at;
        }
    }

    bool Hex4(uint32_t* unit) {
        if (m_at + 4 > m_text.size()) return false;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        *unit = value;
        return true;
    }

    bool Escape(std::wstring* out) {
        ++m_at;  // the backslash
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at++];
        switch (c) {
            case '"': out->push_back(L'"'); return true;
            case '\\': out->push_back(L'\\'); return true;
            case '/': out->push_back(L'/'); return true;
            case 'b': out->push_back(L'\b'); return true;
            case 'f': out->push_back(L'\f'); return true;
            case 'n': out->push_back(L'\n'); return true;
            case 'r': out->push_back(L'\r'); return true;
            case 't': out->push_back(L'\t'); return true;
            case 'u': {
                uint32_t unit = 0;
                if (!Hex4(&unit)) return false;
                out->push_back(static_cast<wchar_t>(unit));  // a lone surrogate stays as it is
                return true;
            }
        }
        return false;
    }

    // One UTF-8 character (strict: no overlong forms, no surrogates) as
    // one or two UTF-16 units.
    bool Utf8(std::wstring* out) {
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(m_text[i]); };
        const unsigned char lead = byte(m_at);
        int length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (m_at + static_cast<size_t>(length) > m_text.size()) return false;
        for (int i = 1; i < length; ++i) {
            const unsigned char next = byte(m_at + static_cast<size_t>(i));
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by length: the least code that needs that many bytes. E0 80 AF decodes to 0x2F,
        // below 0x800, and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        m_at += static_cast<size_t>(length);
        if (code >= 0x10000) {
            // U+1F600 becomes 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D and
            // DE00. The split is made even where wchar_t could hold the whole code, as the strings
            // here are UTF-16 units.
            code -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out->push_back(static_cast<wchar_t>(code));
        }
        return true;
    }

    static bool ParseDouble(const std::wstring& text, double* out) {
        if (text == L"NaN") {
            *out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (text == L"Infinity" || text == L"-Infinity") {
            *out = text[0] == L'-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return true;
        }
        // What a page's number becomes as text: digits, sign, point, exponent.
        std::string narrow;
        for (wchar_t c : text) {
            // This also makes the narrowing below lossless and keeps out the spellings of infinity
            // and NaN that from_chars itself would accept.
            if (!((c >= L'0' && c <= L'9') || c == L'-' || c == L'+' || c == L'.' || c == L'e' || c == L'E')) return false;
            narrow.push_back(static_cast<char>(c));
        }
        if (narrow.empty() || narrow.size() > 64) return false;
        const char* end = narrow.data() + narrow.size();
        const auto result = std::from_chars(narrow.data(), end, *out);
        // A value beyond double's range, such as "1e999", sets ec; the pointer test refuses
        // leftovers, as in "1-2".
        return result.ec == std::errc() && result.ptr == end;
    }

    std::string_view m_text;
    const PayloadLimits& m_limits;
    size_t m_at = 0;
    size_t m_values = 0;
};

// Writes UTF-16 units as a quoted JSON string in UTF-8, the reverse of Reader::String. Control
// characters are escaped, so the result holds no NUL byte, the mark that ends a message on the
// channel.
void AppendString(std::string& out, const std::wstring& text) {
    out.push_back('"');
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]) & 0xFFFF;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low unit is then
                // skipped, as it is used up.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        char escape[8];
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
            // Six characters and the NUL fit in the eight bytes. A lone surrogate must go out as
            // an escape because Utf8 refuses it as raw bytes.
            std::snprintf(escape, sizeof escape, "\\u%04x", c);  // controls and lone surrogates
            out += escape;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('"');
}

// The words for NaN and the infinities must be the very ones ParseDouble knows.
std::string DoubleText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    char text[32];
    // to_chars gives the shortest text that reads back as the same double. It writes no NUL, so
    // the string is ended by result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A list holding true and 5 becomes ["a",["b",true],["i",5]]. The tag stands first, so each
// element, the first too, takes a comma in front.
void AppendList(std::string& out, const CefListValue& list) {
    out += "[\"a\"";
    for (size_t i = 0; i < list.GetSize(); ++i) {
        out.push_back(',');
        switch (list.GetType(i)) {
            case VTYPE_BOOL: out += list.GetBool(i) ? "[\"b\",true]" : "[\"b\",false]"; break;
            case VTYPE_INT: out += "[\"i\"," + std::to_string(list.GetInt(i)) + "]"; break;
            case VTYPE_DOUBLE: out += "[\"d\",\"" + DoubleText(list.GetDouble(i)) + "\"]"; break;
            case VTYPE_STRING:
                out += "[\"s\",";
                AppendString(out, list.GetString(i).ToWString());
                out += "]";
                break;
            case VTYPE_LIST: AppendList(out, *list.GetList(i)); break;
            // A type that has no tag goes out as null, which keeps the indexes of the elements
            // after it.
            default: out += "[\"o\"]"; break;
        }
    }
    out.push_back(']');
}

}  // namespace

// Reads an object such as {"f":"add","a":[["i",1],["d","0.5"]]}, with the two keys in either
// order. `*name` and `*arguments` are untouched on failure.
bool DecodeCall(std::string_view text, std::wstring* name, CefRefPtr<CefListValue>* arguments,
                const PayloadLimits& limits) {
    if (text.size() > limits.maxBytes) return false;
    Reader reader(text, limits);
    CefRefPtr<CefListValue> list = CefListValue::Create();
    std::wstring function;
    bool haveName = false;
    bool haveArguments = false;
    if (!reader.Expect('{')) return false;
    do {
        std::wstring key;
        if (!reader.String(&key) || !reader.Expect(':')) return false;
        // A second "f" or "a" fails its flag test and ends in the refusal below, as an unknown key
        // does.
        if (key == L"f" && !haveName) {
            if (!reader.String(&function)) return false;
            haveName = true;
        } else if (key == L"a" && !haveArguments) {
            if (!reader.Arguments(*list)) return false;
            haveArguments = true;
        } else {
            return false;
        }
    } while (reader.Expect(','));
    if (!reader.Expect('}') || !reader.AtEnd() || !haveName || !haveArguments) return false;
    *name = std::move(function);
    *arguments = list;
    return true;
}

bool DecodeList(std::string_view text, CefRefPtr<CefListValue>* list, const PayloadLimits& limits) {
    if (text.size() > limits.maxBytes) return false;
    Reader reader(text, limits);
    // Value stores into a slot of a list, so a holder takes the outermost one in slot 0.
    CefRefPtr<CefListValue> holder = CefListValue::Create();
    // A single value such as ["i",5] is well formed but no list, hence the type test.
    if (!reader.Value(*holder, 0, 0) || !reader.AtEnd() || holder->GetType(0) != VTYPE_LIST) return false;
    *list = holder->GetList(0);
    return true;
}

CefRefPtr<CefProcessMessage> DecodeMessage(const CefString& name, std::string_view arguments,
                                           const PayloadLimits& limits) {
    CefRefPtr<CefListValue> list;
    if (!DecodeList(arguments, &list, limits)) return nullptr;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // The message brings its own argument list, which is filled in place, element by element at
    // the same index.
    CefListValue& into = *message->GetArgumentList();
    for (size_t i = 0; i < list->GetSize(); ++i) {
        switch (list->GetType(i)) {
            case VTYPE_BOOL: into.SetBool(i, list->GetBool(i)); break;
            case VTYPE_INT: into.SetInt(i, list->GetInt(i)); break;
            case VTYPE_DOUBLE: into.SetDouble(i, list->GetDouble(i)); break;
            case VTYPE_STRING: into.SetString(i, list->GetString(i)); break;
            case VTYPE_LIST: into.SetList(i, list->GetList(i)); break;
            default: into.SetNull(i); break;
        }
    }
    return message;
}

std::string EncodeList(const CefListValue& list) {
    std::string out;
    AppendList(out, list);
    return out;
}

std::string EncodeName(const CefString& name) {
    std::string out;
    AppendString(out, name.ToWString());
    return out;
}

// Takes one quoted string with nothing but white space around it; EncodeName writes the quotes as
// part of its result.
bool DecodeName(std::string_view text, CefString* name, const PayloadLimits& limits) {
    if (text.size() > limits.maxBytes) return false;
    Reader reader(text, limits);
    std::wstring units;
    if (!reader.String(&units) || !reader.AtEnd()) return false;
    *name = CefString(units);
    return true;
}

}  // namespace qvbrowser
