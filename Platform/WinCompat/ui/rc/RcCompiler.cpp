// The resource compiler: tokens, the parser of each statement, the binary
// layouts (DLGTEMPLATE and DLGTEMPLATEEX, string blocks, VS_VERSIONINFO)
// and the emitted source.

#include "Platform/WinCompat/ui/rc/RcCompiler.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace qvrc {
namespace {

// Compiles a resource script into binary resources and writes those out as C++ source. Compile
// runs a Parser, which pulls tokens from a Lexer one at a time and decides by the current token
// alone. Each statement adds a finished Resource, except that strings gather across all string
// tables and become blocks only at the end of the run. Syntax errors travel as this exception from
// any depth up to Compile, which turns them into a failed result. EmitSource then works from the
// finished resources alone.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A name given by #define reaches the parser as Number; Name is left for keywords, constants and
// resource names.
enum class Kind { Name, Number, String, Punct, End };

// The line is where the token starts, which is the place an error message points to.
struct Token {
    Kind kind = Kind::End;
    std::string text;  // a name, a string's value, a punctuation mark
    int64_t number = 0;
    int line = 0;
};

// Built on first use. A name absent from here and from the script's #defines is an error in an
// expression, so a script that uses another style needs it added here. Different names may share a
// value: WS_GROUP and WS_MINIMIZEBOX are both 0x00020000.
const std::map<std::string, uint32_t>& Constants() {
    static const std::map<std::string, uint32_t> constants = {
        {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000}, {"WS_CHILD", 0x40000000},
        {"WS_MINIMIZE", 0x20000000}, {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000},
        {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000},
        {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000}, {"WS_DLGFRAME", 0x00400000},
        {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000}, {"WS_SYSMENU", 0x00080000},
        {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000}, {"WS_TABSTOP", 0x00010000},
        {"WS_MINIMIZEBOX", 0x00020000}, {"WS_MAXIMIZEBOX", 0x00010000},
        {"WS_EX_DLGMODALFRAME", 0x1}, {"WS_EX_NOPARENTNOTIFY", 0x4}, {"WS_EX_TOPMOST", 0x8},
        {"WS_EX_TRANSPARENT", 0x20}, {"WS_EX_TOOLWINDOW", 0x80}, {"WS_EX_WINDOWEDGE", 0x100},
        {"WS_EX_CLIENTEDGE", 0x200}, {"WS_EX_CONTEXTHELP", 0x400}, {"WS_EX_CONTROLPARENT", 0x10000},
        {"WS_EX_STATICEDGE", 0x20000}, {"WS_EX_APPWINDOW", 0x40000},
        {"DS_3DLOOK", 0x4}, {"DS_FIXEDSYS", 0x8}, {"DS_SETFONT", 0x40}, {"DS_MODALFRAME", 0x80},
        {"DS_SHELLFONT", 0x48}, {"DS_CONTROL", 0x400}, {"DS_CENTER", 0x800}, {"DS_CENTERMOUSE", 0x1000},
        {"DS_CONTEXTHELP", 0x2000}, {"DS_SYSMODAL", 0x2},
        {"BS_PUSHBUTTON", 0x0}, {"BS_DEFPUSHBUTTON", 0x1}, {"BS_CHECKBOX", 0x2}, {"BS_AUTOCHECKBOX", 0x3},
        {"BS_RADIOBUTTON", 0x4}, {"BS_GROUPBOX", 0x7}, {"BS_OWNERDRAW", 0xB}, {"BS_LEFT", 0x100},
        {"BS_RIGHT", 0x200}, {"BS_CENTER", 0x300}, {"BS_PUSHLIKE", 0x1000}, {"BS_MULTILINE", 0x2000},
        {"BS_NOTIFY", 0x4000}, {"BS_FLAT", 0x8000}, {"BS_BITMAP", 0x80},
        {"SS_LEFT", 0x0}, {"SS_CENTER", 0x1}, {"SS_RIGHT", 0x2}, {"SS_ICON", 0x3}, {"SS_BLACKRECT", 0x4},
        {"SS_LEFTNOWORDWRAP", 0xC}, {"SS_BITMAP", 0xE}, {"SS_NOPREFIX", 0x80}, {"SS_NOTIFY", 0x100},
        {"SS_CENTERIMAGE", 0x200}, {"SS_SUNKEN", 0x1000},
        {"ES_LEFT", 0x0}, {"ES_CENTER", 0x1}, {"ES_RIGHT", 0x2}, {"ES_MULTILINE", 0x4},
        {"ES_UPPERCASE", 0x8}, {"ES_LOWERCASE", 0x10}, {"ES_PASSWORD", 0x20}, {"ES_AUTOVSCROLL", 0x40},
        {"ES_AUTOHSCROLL", 0x80}, {"ES_NOHIDESEL", 0x100}, {"ES_READONLY", 0x800}, {"ES_WANTRETURN", 0x1000},
        {"ES_NUMBER", 0x2000},
        {"PBS_SMOOTH", 0x1}, {"PBS_VERTICAL", 0x4},
        {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5}, {"IDYES", 6},
        {"IDNO", 7}, {"IDC_STATIC", 0xFFFFFFFF},
        {"VS_FF_DEBUG", 0x1}, {"VS_FFI_FILEFLAGSMASK", 0x3F}, {"VOS_NT_WINDOWS32", 0x40004},
        {"VOS__WINDOWS32", 0x4}, {"VFT_APP", 0x1}, {"VFT_DLL", 0x2}, {"VFT2_UNKNOWN", 0x0},
    };
    return constants;
}

class Lexer {
public:
    // The text is held by reference and must outlive the lexer; the file name is kept only for
    // messages.
    Lexer(const std::string& text, std::string file) : m_text(text), m_file(std::move(file)) {}

    // Throws, so callers need no return path after it.
    [[noreturn]] void Fail(int line, const std::string& what) const {
        throw Error(m_file + ":" + std::to_string(line) + ": " + what);
    }

    // Loops because a directive yields no token and may be followed by more blanks or directives.
    // At the end of the text it returns End on every further call, so the parser's loops must test
    // for End or fail on it.
    Token Next() {
        for (;;) {
            SkipBlanks();
            if (m_at >= m_text.size()) return Token{Kind::End, "", 0, m_line};
            const char c = m_text[m_at];
            // A # after anything but spaces and tabs on its line falls through to the unexpected
            // character error.
            if (c == '#' && AtLineStart()) {
                Directive();
                continue;
            }
            break;
        }
        const char c = m_text[m_at];
        Token token;
        token.line = m_line;
        if (c == '"') {
            token.kind = Kind::String;
            token.text = String();
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            token.kind = Kind::Number;
            token.number = Number();
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = m_at;
            while (end < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[end])) || m_text[end] == '_')) ++end;
            token.text = m_text.substr(m_at, end - m_at);
            m_at = end;
            // Defines are looked up first, so one takes the place of a built-in constant or
            // keyword of the same name, from its own line onward.
            const auto define = m_defines.find(token.text);
            if (define != m_defines.end()) {
                token.kind = Kind::Number;
                token.number = define->second;
            } else {
                token.kind = Kind::Name;
            }
        } else if (std::string(",|()-{}").find(c) != std::string::npos) {
            token.kind = Kind::Punct;
            token.text = std::string(1, c);
            ++m_at;
        } else {
            Fail(m_line, std::string("unexpected character '") + c + "'");
        }
        return token;
    }

private:
    // Looks backward from the cursor; even a comment before the # means it is not at the start of
    // the line.
    bool AtLineStart() const {
        for (size_t i = m_at; i > 0; --i) {
            const char c = m_text[i - 1];
            if (c == '\n') return true;
            if (c != ' ' && c != '\t') return false;
        }
        return true;
    }

    // Newlines between tokens are counted here, which keeps m_line right for the next token.
    void SkipBlanks() {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '\n') {
                ++m_line;
                ++m_at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++m_at;
            } else if (m_text.compare(m_at, 2, "//") == 0) {
                while (m_at < m_text.size() && m_text[m_at] != '\n') ++m_at;
            } else if (m_text.compare(m_at, 2, "/*") == 0) {
                const size_t end = m_text.find("*/", m_at + 2);
                if (end == std::string::npos) Fail(m_line, "a comment without its end");
                // A comment may span lines: one holding three newlines moves m_line on by three,
                // so later errors name the right line.
                m_line += static_cast<int>(std::count(m_text.begin() + static_cast<ptrdiff_t>(m_at),
                                                      m_text.begin() + static_cast<ptrdiff_t>(end), '\n'));
                m_at = end + 2;
            } else {
                return;
            }
        }
    }

    void Directive() {
        size_t end = m_text.find('\n', m_at);
        if (end == std::string::npos) end = m_text.size();
        std::istringstream line(m_text.substr(m_at, end - m_at));
        m_at = end;
        std::string word, name, value;
        line >> word;
        if (word == "#define") {
            line >> name >> value;
            if (name.empty() || value.empty()) Fail(m_line, "#define needs a name and a number");
            m_defines[name] = ParseNumber(value);
        } else if (word != "#pragma") {
            Fail(m_line, "unknown directive " + word);
        }
    }

    int64_t ParseNumber(const std::string& text) const {
        try {
            size_t used = 0;
            // Base 0 picks the base from the prefix: 0x10 is 16, 010 is 8 and 10 is ten. One L or
            // U suffix is allowed; anything else left over is an error.
            const int64_t value = std::stoll(text, &used, 0);
            const std::string rest = text.substr(used);
            if (!rest.empty() && rest != "L" && rest != "l" && rest != "U" && rest != "u") throw std::invalid_argument(text);
            return value;
        } catch (const std::out_of_range&) {
            Fail(m_line, "number out of range");
        } catch (const std::exception&) {
            Fail(m_line, "not a number: " + text);
        }
    }

    // Takes the whole run of letters and digits, so 0x1F stays in one piece and 12abc is an error
    // rather than a number followed by a name.
    int64_t Number() {
        size_t end = m_at;
        while (end < m_text.size() && std::isalnum(static_cast<unsigned char>(m_text[end]))) ++end;
        const std::string text = m_text.substr(m_at, end - m_at);
        m_at = end;
        return ParseNumber(text);
    }

    // Starts on the opening quote and ends past the closing one. The value is kept as UTF-8 and
    // may contain zero bytes, since \0 adds one. A raw newline inside the quotes is an error, so a
    // forgotten quote is reported on its own line.
    std::string String() {
        ++m_at;  // the opening quote
        std::string value;
        for (;;) {
            if (m_at >= m_text.size() || m_text[m_at] == '\n') Fail(m_line, "a string without its end");
            const char c = m_text[m_at++];
            if (c == '"') {
                if (m_at < m_text.size() && m_text[m_at] == '"') {  // "" is a quote
                    value += '"';
                    ++m_at;
                    continue;
                }
                return value;
            }
            if (c != '\\') {
                value += c;
                continue;
            }
            if (m_at >= m_text.size()) Fail(m_line, "a string without its end");
            const char e = m_text[m_at++];
            switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'a': value += '\a'; break;
            case '0': value += '\0'; break;
            case '\\': value += '\\'; break;
            case '"': value += '"'; break;
            case 'x': {
                // Takes up to four hex digits and stops early at the first other character: \xE9
                // followed by a space gives U+00E9, but \xE9 followed by the letter a reads as
                // U+0E9A.
                int code = 0, digits = 0;
                while (digits < 4 && m_at < m_text.size() && std::isxdigit(static_cast<unsigned char>(m_text[m_at]))) {
                    code = code * 16 + std::stoi(std::string(1, m_text[m_at++]), nullptr, 16);
                    ++digits;
                }
                if (digits == 0) Fail(m_line, "\\x without digits");
                AppendUtf8(&value, static_cast<uint32_t>(code));
                break;
            }
            default: Fail(m_line, std::string("unknown escape \\") + e);
            }
        }
    }

    // At most four hex digits reach this, so the value is at most 0xFFFF and three bytes suffice:
    // 0x20AC becomes E2 82 AC. A surrogate half is encoded the same way and comes back from Utf16
    // as the same unit, so a pair may be written as two escapes.
    static void AppendUtf8(std::string* out, uint32_t c) {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    const std::string& m_text;
    std::string m_file;
    size_t m_at = 0;
    int m_line = 1;
    // Filled as the text is read, so a define holds only for what follows it.
    std::map<std::string, int64_t> m_defines;
};

// UTF-8 to UTF-16 units; a byte that starts no sequence stands for itself.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        size_t length = 1;
        if (b >= 0xF0 && i + 3 < text.size() + 0) length = 4, c = b & 0x07;
        else if (b >= 0xE0) length = 3, c = b & 0x0F;
        else if (b >= 0xC0) length = 2, c = b & 0x1F;
        // The length is checked before any following byte is read, which keeps the index below
        // inside the text.
        bool valid = length == 1 || i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        // Falls back to the single byte and goes on with the next one: E9 followed by a plain
        // letter gives U+00E9, then the letter.
        if (!valid) {
            c = b;
            length = 1;
        }
        if (c >= 0x10000) {
            // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving
            // D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

// Collects one resource's data with the low byte first, whatever the machine's own byte order.
// Offsets count from the start of this buffer, so alignment is right only if each resource starts
// its own.
class Bytes {
public:
    // Keeps the low 16 bits and drops the rest without a check; callers that care about the range
    // test it first.
    void Word(uint32_t v) {
        m_data.push_back(static_cast<uint8_t>(v & 0xFF));
        m_data.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    void Dword(uint32_t v) {
        Word(v & 0xFFFF);
        Word(v >> 16);
    }
    void Byte(uint8_t v) { m_data.push_back(v); }
    // Writes UTF-16 with a closing zero unit; empty text is the zero unit alone.
    void Text(const std::string& utf8) {
        for (char16_t unit : Utf16(utf8)) Word(unit);
        Word(0);
    }
    // Pads with zeros up to the next multiple: a size of 10 aligned to 4 becomes 12, and 12 stays
    // as it is.
    void Align(size_t to) {
        while (m_data.size() % to) m_data.push_back(0);
    }
    // Overwrites two bytes already written, for a length known only later; it does not grow the
    // buffer.
    void PutWord(size_t at, uint32_t v) {
        m_data[at] = static_cast<uint8_t>(v & 0xFF);
        m_data[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    size_t Size() const { return m_data.size(); }
    void Append(const std::vector<uint8_t>& more) { m_data.insert(m_data.end(), more.begin(), more.end()); }
    std::vector<uint8_t>& Data() { return m_data; }

private:
    std::vector<uint8_t> m_data;
};

// A class, menu or title field: text, or 0xFFFF and a number.
struct NameOrId {
    bool numeric = false;
    uint16_t id = 0;
    std::string text;
};

// A number is marked by a leading 0xFFFF, so class 0x80 becomes the bytes FF FF 80 00. With
// neither number nor text, a single zero word says the field is absent.
void PutNameOrId(Bytes& out, const NameOrId& value) {
    if (value.numeric) {
        out.Word(0xFFFF);
        out.Word(value.id);
    } else if (value.text.empty()) {
        out.Word(0);
    } else {
        out.Text(value.text);
    }
}

// Serves both template forms; helpId is written only in the extended one.
struct Control {
    NameOrId className;
    NameOrId title;
    uint32_t id = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    uint32_t helpId = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
};

// The initial values stand for whatever options the script leaves out.
struct Dialog {
    bool extended = false;
    uint32_t style = 0x80000000 | 0x00800000 | 0x00080000;  // WS_POPUP | WS_BORDER | WS_SYSMENU
    // Tells an explicit STYLE from the default, because a caption adds its frame bits only to the
    // default.
    bool styleGiven = false;
    uint32_t exStyle = 0;
    uint32_t helpId = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string caption;
    bool captionGiven = false;
    NameOrId className;
    NameOrId menu;
    bool font = false;
    uint16_t pointSize = 0;
    uint16_t weight = 0;
    uint8_t italic = 0;
    uint8_t charset = 1;
    std::string face;
    std::vector<Control> controls;
};

// Lays out a template in the plain or the extended form. They differ in the order of the style
// fields, the width of control ids and the font details, so a change to one branch has to be
// weighed against the other.
std::vector<uint8_t> DialogBytes(const Dialog& d) {
    Bytes out;
    uint32_t style = d.style;
    // Adds WS_CAPTION, without which the title would have no bar to show in: the default
    // 0x80880000 becomes 0x80C80000. A style the script gave is left as written.
    if (d.captionGiven && !d.styleGiven) style |= 0x00C00000;
    // DS_SETFONT tells the reader that font fields follow, so it must be set whenever the font
    // block below is written.
    if (d.font) style |= 0x40;
    if (d.extended) {
        // The words 1 and 0xFFFF mark the extended form; a plain template has its style in that
        // place.
        out.Word(1);
        out.Word(0xFFFF);
        out.Dword(d.helpId);
        out.Dword(d.exStyle);
        out.Dword(style);
    } else {
        out.Dword(style);
        out.Dword(d.exStyle);
    }
    out.Word(static_cast<uint32_t>(d.controls.size()));
    // Coordinates are signed 16-bit values, so -1 is written as 0xFFFF.
    for (int v : {d.x, d.y, d.cx, d.cy}) out.Word(static_cast<uint16_t>(v));
    PutNameOrId(out, d.menu);
    PutNameOrId(out, d.className);
    out.Text(d.caption);
    if (d.font) {
        out.Word(d.pointSize);
        if (d.extended) {
            out.Word(d.weight);
            out.Byte(d.italic);
            out.Byte(d.charset);
        }
        out.Text(d.face);
    }
    for (const Control& c : d.controls) {
        // Each control starts on a 4-byte boundary of the template; the names before it have any
        // even length, so padding may be needed.
        out.Align(4);
        if (d.extended) {
            out.Dword(c.helpId);
            out.Dword(c.exStyle);
            out.Dword(c.style);
        } else {
            out.Dword(c.style);
            out.Dword(c.exStyle);
        }
        for (int v : {c.x, c.y, c.cx, c.cy}) out.Word(static_cast<uint16_t>(v));
        if (d.extended) {
            out.Dword(c.id);
        } else {
            // A plain template has 16 bits for the id, so IDC_STATIC, which is -1, becomes 0xFFFF.
            out.Word(c.id & 0xFFFF);
        }
        PutNameOrId(out, c.className);
        PutNameOrId(out, c.title);
        // The size of the control's creation data: zero, as none follows.
        out.Word(0);
    }
    return std::move(out.Data());
}

// A VERSIONINFO node: a key, a text or binary value, children.
struct VersionNode {
    std::string key;
    // Chooses between textValue and binary, and also the type word and the unit in which the
    // value's length is counted.
    bool text = false;
    std::string textValue;
    std::vector<uint8_t> binary;
    std::vector<VersionNode> children;
};

// Writes a node and, by recursion, its children. The padding before a node stands outside its
// length, while its key, value, inner padding and children count toward it.
void PutVersionNode(Bytes& out, const VersionNode& node) {
    out.Align(4);
    const size_t start = out.Size();
    out.Word(0);  // length, set below
    const std::u16string value = Utf16(node.textValue);
    // Text length counts UTF-16 units with the closing zero, so "1.0" gives 4; binary length
    // counts bytes. An empty text writes no value and a length of 0.
    out.Word(node.text ? static_cast<uint32_t>(node.textValue.empty() ? 0 : value.size() + 1)
                       : static_cast<uint32_t>(node.binary.size()));
    out.Word(node.text ? 1 : 0);
    out.Text(node.key);
    // The value has to start on a 4-byte boundary, and the key may end anywhere.
    out.Align(4);
    if (node.text) {
        if (!node.textValue.empty()) out.Text(node.textValue);
    } else {
        out.Append(node.binary);
    }
    for (const VersionNode& child : node.children) PutVersionNode(out, child);
    // Only now is the length known, as the children have been written.
    out.PutWord(start, static_cast<uint32_t>(out.Size() - start));
}

class Parser {
public:
    // Reads the first token, so the parser's methods can look at m_token from the start. The text
    // and the reader are held by reference and must outlive the parser. A bad first token already
    // throws here, so construction belongs inside Compile's try block.
    Parser(const std::string& text, const std::string& file, const std::string& folder, const FileReader& read)
        : m_lexer(text, file), m_folder(folder), m_read(read) {
        Advance();
    }

    Compiled Run() {
        Compiled result;
        while (m_token.kind != Kind::End) Statement();
        // Blocks wait until the whole script is read because several string tables may fill the
        // same one. They follow all other resources, in order of block number.
        for (auto& [block, strings] : m_strings) {
            Bytes out;
            // A block has exactly 16 places, each a length and its units without a closing zero.
            // An unused place is a zero length; leaving it out would shift every later string to a
            // wrong id.
            for (int i = 0; i < 16; ++i) {
                const auto it = strings.find(i);
                const std::u16string text = it == strings.end() ? std::u16string() : Utf16(it->second);
                out.Word(static_cast<uint32_t>(text.size()));
                for (char16_t unit : text) out.Word(unit);
            }
            Resource r;
            // Type 6 is RT_STRING.
            r.typeId = 6;
            r.id = static_cast<uint16_t>(block);
            r.data = std::move(out.Data());
            m_resources.push_back(std::move(r));
        }
        result.ok = true;
        result.resources = std::move(m_resources);
        result.files = std::move(m_files);
        return result;
    }

private:
    void Advance() { m_token = m_lexer.Next(); }
    // Reports the line of the current token, so callers check before they advance.
    [[noreturn]] void Fail(const std::string& what) { m_lexer.Fail(m_token.line, what); }
    bool IsName(const char* word) const { return m_token.kind == Kind::Name && m_token.text == word; }
    bool IsPunct(const char* mark) const { return m_token.kind == Kind::Punct && m_token.text == mark; }
    void Expect(const char* word) {
        if (!IsName(word)) Fail(std::string("expected ") + word);
        Advance();
    }
    // Commas are optional wherever this is used, so a list may also be separated by blanks.
    void SkipComma() {
        if (IsPunct(",")) Advance();
    }
    // Words and braces are interchangeable, and a block opened with one may be closed with the
    // other.
    bool AtBegin() const { return IsName("BEGIN") || IsPunct("{"); }
    bool AtEnd() const { return IsName("END") || IsPunct("}"); }
    void Begin() {
        if (!AtBegin()) Fail("expected BEGIN");
        Advance();
    }

    // Parentheses and unary minus nest through Primary; a bound on that depth
    // keeps a hostile description from exhausting the stack.
    static constexpr int kMaxExpressionDepth = 64;

    // Counts the depth around the real work. A thrown error leaves the count raised, which does no
    // harm since the parse ends with it.
    int64_t Primary() {
        if (++m_expressionDepth > kMaxExpressionDepth) Fail("expression nested too deep");
        const int64_t value = PrimaryAtDepth();
        --m_expressionDepth;
        return value;
    }

    // Reads one operand. There is no subtraction, so "10 -5" is two values in a row: 10, then -5.
    int64_t PrimaryAtDepth() {
        if (IsPunct("(")) {
            Advance();
            const int64_t value = Expression(0);
            if (!IsPunct(")")) Fail("expected )");
            Advance();
            return value;
        }
        if (IsPunct("-")) {
            // Kept because the operand's tokens are consumed before the range can be checked.
            const int line = m_token.line;
            Advance();
            const int64_t value = Primary();
            // The most negative number has no positive counterpart.
            if (value == std::numeric_limits<int64_t>::min()) m_lexer.Fail(line, "number out of range");
            return -value;
        }
        if (m_token.kind == Kind::Number) {
            const int64_t value = m_token.number;
            Advance();
            return value;
        }
        if (m_token.kind == Kind::Name) {
            const auto it = Constants().find(m_token.text);
            if (it == Constants().end()) Fail("unknown name " + m_token.text);
            Advance();
            // The cast extends the sign: IDC_STATIC becomes -1 and WS_POPUP a negative number. The
            // low 32 bits stay the same, so converting back to uint32_t restores 0x80000000.
            return static_cast<int32_t>(it->second);
        }
        Fail("expected a number");
    }

    // Terms joined by "|", each possibly "NOT term", applied to `base`.
    int64_t Expression(int64_t base) {
        int64_t value = base;
        for (int terms = 0;; ++terms) {
            if (terms > 256) Fail("expression too long");
            const bool negate = IsName("NOT");
            if (negate) Advance();
            const int64_t term = Primary();
            // Terms apply from left to right. From a base of 0x50010000, "NOT WS_TABSTOP |
            // WS_BORDER" first gives 0x50000000, then 0x50800000. Starting from the base is what
            // lets NOT remove a default bit.
            value = negate ? (value & ~term) : (value | term);
            if (!IsPunct("|")) return value;
            Advance();
        }
    }

    // Keeps the low 32 bits, so 0xFFFFFFFF reads as -1.
    int Integer() { return static_cast<int>(Expression(0)); }

    // "x, y, cx, cy".
    void Rectangle(int* x, int* y, int* cx, int* cy) {
        *x = Integer();
        SkipComma();
        *y = Integer();
        SkipComma();
        *cx = Integer();
        SkipComma();
        *cy = Integer();
    }

    // Notes the string's line before moving on, because File reports an unreadable file after the
    // token is gone.
    std::string Text() {
        if (m_token.kind != Kind::String) Fail("expected a string");
        std::string value = m_token.text;
        m_textLine = m_token.line;
        Advance();
        return value;
    }

    // A file named by the string just read.
    std::vector<uint8_t> File(const std::string& name) {
        // A relative name is taken from the script's folder; one starting with a slash is used as
        // it is.
        const std::string path = name.size() && name[0] == '/' ? name : m_folder + "/" + name;
        std::vector<uint8_t> bytes;
        if (!m_read(path, &bytes)) m_lexer.Fail(m_textLine, "cannot read " + name);
        // Only files that were read are listed, by the path handed to the reader; a file named
        // twice is listed twice.
        m_files.push_back(path);
        return bytes;
    }

    // Reads one top-level statement. STRINGTABLE and LANGUAGE have no name before them and are
    // tried first; everything else is a name or number, a type and a body.
    void Statement() {
        if (IsName("STRINGTABLE")) {
            Advance();
            while (!AtBegin()) {
                // The lexer repeats End for ever, so without this test a table with no BEGIN would
                // never finish.
                if (m_token.kind == Kind::End) Fail("expected BEGIN");
                Advance();  // options such as DISCARDABLE
            }
            Advance();
            while (!AtEnd()) {
                const int64_t id = Expression(0);
                if (id < 0 || id > 0xFFFF) Fail("string id out of range");
                SkipComma();
                // Sixteen ids share a block and blocks count from 1: id 17 goes to block 2, place
                // 1, and id 65535 to block 4096. A repeated id replaces the earlier text.
                m_strings[id / 16 + 1][static_cast<int>(id % 16)] = Text();
            }
            Advance();
            return;
        }
        // Checked for form and then dropped; the language is not stored with any resource.
        if (IsName("LANGUAGE")) {
            Advance();
            Integer();
            SkipComma();
            Integer();
            return;
        }
        Resource r;
        // Only a literal or a #define name is a number here. A built-in constant such as IDOK
        // arrives as a Name and becomes a text name.
        if (m_token.kind == Kind::Number) {
            if (m_token.number < 0 || m_token.number > 0xFFFF) Fail("resource id out of range");
            r.id = static_cast<uint16_t>(m_token.number);
        } else if (m_token.kind == Kind::Name) {
            r.nameIsText = true;
            r.name = m_token.text;
            // Resource names ignore case on Windows, so they are stored in one form.
            std::transform(r.name.begin(), r.name.end(), r.name.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        } else {
            Fail("expected a resource name");
        }
        Advance();
        if (m_token.kind != Kind::Name && m_token.kind != Kind::Number) Fail("expected a resource type");
        // Left empty for a numeric type, which sends it past the keywords to the last branch.
        const std::string type = m_token.kind == Kind::Name ? m_token.text : "";
        if (type == "DIALOG" || type == "DIALOGEX") {
            Advance();
            r.typeId = 5;
            r.data = DialogStatement(type == "DIALOGEX");
        } else if (type == "ICON" || type == "BITMAP") {
            Advance();
            // 14 is RT_GROUP_ICON and 2 is RT_BITMAP. The file's bytes are stored whole, headers
            // included.
            r.typeId = type == "ICON" ? 14 : 2;
            r.data = File(Text());
        } else if (type == "VERSIONINFO") {
            Advance();
            r.typeId = 16;
            r.data = VersionStatement();
        } else {
            if (m_token.kind == Kind::Number) {
                if (m_token.number < 0 || m_token.number > 0xFFFF) Fail("type out of range");
                r.typeId = static_cast<uint16_t>(m_token.number);
            } else {
                r.typeIsName = true;
                r.typeName = type;
            }
            Advance();
            r.data = File(Text());
        }
        m_resources.push_back(std::move(r));
    }

    // Reads the rectangle, then options in any order up to BEGIN, then the controls. An unknown
    // word or the end of the text fails inside each loop, so neither can run on.
    std::vector<uint8_t> DialogStatement(bool extended) {
        Dialog d;
        d.extended = extended;
        Rectangle(&d.x, &d.y, &d.cx, &d.cy);
        if (extended && IsPunct(",")) {
            Advance();
            d.helpId = static_cast<uint32_t>(Integer());
        }
        while (!AtBegin()) {
            if (IsName("STYLE")) {
                Advance();
                // Starts from 0, so a given STYLE replaces the default bits instead of adding to
                // them.
                d.style = static_cast<uint32_t>(Expression(0));
                d.styleGiven = true;
            } else if (IsName("EXSTYLE")) {
                Advance();
                d.exStyle = static_cast<uint32_t>(Expression(0));
            } else if (IsName("CAPTION")) {
                Advance();
                d.caption = Text();
                d.captionGiven = true;
            } else if (IsName("CLASS")) {
                Advance();
                d.className.text = Text();
            } else if (IsName("FONT")) {
                Advance();
                d.font = true;
                d.pointSize = static_cast<uint16_t>(Integer());
                SkipComma();
                d.face = Text();
                // Weight, italic and character set come together or not at all. A plain DIALOG
                // accepts them too, but its layout has no place for them.
                if (IsPunct(",")) {
                    Advance();
                    d.weight = static_cast<uint16_t>(Integer());
                    SkipComma();
                    d.italic = static_cast<uint8_t>(Integer());
                    SkipComma();
                    d.charset = static_cast<uint8_t>(Integer());
                }
            } else if (IsName("LANGUAGE")) {
                Advance();
                Integer();
                SkipComma();
                Integer();
            } else {
                Fail("unknown dialog option" + (m_token.text.empty() ? std::string() : " " + m_token.text));
            }
        }
        Advance();
        while (!AtEnd()) {
            if (m_token.kind == Kind::End) Fail("expected END");
            // The template counts its controls in 16 bits, so 65535 is the most it can state.
            if (d.controls.size() >= 0xFFFF) Fail("too many controls");
            d.controls.push_back(ControlStatement());
        }
        Advance();
        return DialogBytes(d);
    }

    // The six predefined classes are matched in any case and stored as ordinals: "Button" becomes
    // 0x80. Any other class keeps its name as written.
    NameOrId ClassOf(const std::string& name) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        NameOrId value;
        const std::map<std::string, uint16_t> ordinals = {{"BUTTON", 0x80}, {"EDIT", 0x81}, {"STATIC", 0x82},
                                                          {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
        const auto it = ordinals.find(upper);
        if (it != ordinals.end()) {
            value.numeric = true;
            value.id = it->second;
        } else {
            value.text = name;
        }
        return value;
    }

    // A title is text, or a number naming a resource, as an icon control uses; the number keeps
    // its low 16 bits.
    NameOrId TitleOf() {
        NameOrId title;
        if (m_token.kind == Kind::String) {
            title.text = Text();
        } else {
            title.numeric = true;
            title.id = static_cast<uint16_t>(Integer());
        }
        return title;
    }

    // x, y, cx, cy, then optional style and extended style.
    void Place(Control& c, uint32_t base, bool sizeOptional) {
        SkipComma();
        c.x = Integer();
        SkipComma();
        c.y = Integer();
        c.style = base;
        // An icon may stop after its position: "ICON 5, 10, 20, 30" has title 5, id 10, x 20 and y
        // 30, with width and height left at 0.
        if (sizeOptional && !IsPunct(",")) return;
        SkipComma();
        c.cx = Integer();
        SkipComma();
        c.cy = Integer();
        if (IsPunct(",")) {
            Advance();
            // Works on the statement's default style, so the script adds bits or removes them with
            // NOT.
            c.style = static_cast<uint32_t>(Expression(base));
            if (IsPunct(",")) {
                Advance();
                c.exStyle = static_cast<uint32_t>(Expression(0));
            }
        }
    }

    // CONTROL names its class and gives its style before the rectangle; the short statements imply
    // the class and put the style after it.
    Control ControlStatement() {
        // WS_CHILD and WS_VISIBLE, the start of every control's style; "NOT WS_VISIBLE" makes one
        // that begins hidden.
        constexpr uint32_t kChild = 0x40000000 | 0x10000000;
        constexpr uint32_t kTab = 0x00010000;
        constexpr uint32_t kGroup = 0x00020000;
        if (m_token.kind != Kind::Name) Fail("expected a control");
        const std::string kind = m_token.text;
        // The unknown control error comes after the word is consumed, so its line is kept.
        const int line = m_token.line;
        Advance();
        Control c;
        if (kind == "CONTROL") {
            c.title = TitleOf();
            SkipComma();
            c.id = static_cast<uint32_t>(Integer());
            SkipComma();
            c.className = ClassOf(Text());
            SkipComma();
            c.style = static_cast<uint32_t>(Expression(kChild));
            SkipComma();
            Rectangle(&c.x, &c.y, &c.cx, &c.cy);
            if (IsPunct(",")) {
                Advance();
                c.exStyle = static_cast<uint32_t>(Expression(0));
            }
            return c;
        }
        // Each statement's class ordinal and default style: DEFPUSHBUTTON is a button (0x80) with
        // 0x50010001, that is child, visible, tab stop and default.
        const std::map<std::string, std::pair<uint16_t, uint32_t>> statements = {
            {"LTEXT", {0x82, kChild | kGroup | 0x0}},     {"CTEXT", {0x82, kChild | kGroup | 0x1}},
            {"RTEXT", {0x82, kChild | kGroup | 0x2}},     {"PUSHBUTTON", {0x80, kChild | kTab | 0x0}},
            {"DEFPUSHBUTTON", {0x80, kChild | kTab | 0x1}}, {"AUTOCHECKBOX", {0x80, kChild | kTab | 0x3}},
            {"EDITTEXT", {0x81, kChild | kTab | 0x00800000}}, {"ICON", {0x82, kChild | 0x3}},
        };
        const auto it = statements.find(kind);
        if (it == statements.end()) m_lexer.Fail(line, "unknown control " + kind);
        c.className.numeric = true;
        c.className.id = it->second.first;
        // An edit field has no title in the script; its first value is already the id.
        if (kind != "EDITTEXT") {
            c.title = TitleOf();
            SkipComma();
        }
        c.id = static_cast<uint32_t>(Integer());
        Place(c, it->second.second, kind == "ICON");
        return c;
    }

    // Reads the fixed fields in any order, then the blocks, and builds the tree that
    // PutVersionNode writes. A field left out keeps its value from the arrays below, and versions
    // default to 0.
    std::vector<uint8_t> VersionStatement() {
        uint32_t file[4] = {}, product[4] = {};
        uint32_t fields[5] = {0x3F, 0, 0x40004, 1, 0};  // flags mask, flags, OS, type, subtype
        const char* names[5] = {"FILEFLAGSMASK", "FILEFLAGS", "FILEOS", "FILETYPE", "FILESUBTYPE"};
        while (!AtBegin()) {
            if (IsName("FILEVERSION") || IsName("PRODUCTVERSION")) {
                // Chosen before Advance, since the keyword is gone afterwards.
                uint32_t* target = IsName("FILEVERSION") ? file : product;
                Advance();
                for (int i = 0; i < 4; ++i) {
                    if (i) SkipComma();
                    target[i] = static_cast<uint32_t>(Integer());
                }
                continue;
            }
            bool known = false;
            for (int i = 0; i < 5 && !known; ++i) {
                if (IsName(names[i])) {
                    Advance();
                    fields[i] = static_cast<uint32_t>(Expression(0));
                    known = true;
                }
            }
            if (!known) Fail("unknown version option");
        }
        VersionNode root;
        root.key = "VS_VERSION_INFO";
        Bytes fixed;
        for (uint32_t v : {0xFEEF04BDu, 0x00010000u, (file[0] << 16) | file[1], (file[2] << 16) | file[3],
                           (product[0] << 16) | product[1], (product[2] << 16) | product[3], fields[0], fields[1],
                           fields[2], fields[3], fields[4], 0u, 0u}) {
            fixed.Dword(v);
        }
        root.binary = fixed.Data();
        root.children = VersionChildren(0);
        Bytes out;
        PutVersionNode(out, root);
        return std::move(out.Data());
    }

    std::vector<VersionNode> VersionChildren(int depth) {
        // Bounds the recursion here and, through the tree's depth, the one in PutVersionNode.
        if (depth > 8) Fail("version blocks nested too deep");
        Begin();
        std::vector<VersionNode> children;
        while (!AtEnd()) {
            VersionNode node;
            if (IsName("BLOCK")) {
                Advance();
                node.key = Text();
                // A block has no value of its own: text with an empty value writes type 1 and
                // length 0.
                node.text = true;
                node.children = VersionChildren(depth + 1);
            } else if (IsName("VALUE")) {
                Advance();
                node.key = Text();
                SkipComma();
                if (m_token.kind == Kind::String) {
                    node.text = true;
                    node.textValue = Text();
                } else {
                    Bytes values;
                    for (;;) {
                        // Each number takes 16 bits: "0x409, 1200" becomes the bytes 09 04 B0 04,
                        // a value of length 4.
                        values.Word(static_cast<uint32_t>(Integer()));
                        if (!IsPunct(",")) break;
                        Advance();
                    }
                    node.binary = values.Data();
                }
            } else {
                Fail("expected BLOCK or VALUE");
            }
            children.push_back(std::move(node));
        }
        Advance();
        return children;
    }

    Lexer m_lexer;
    // The one token of lookahead: read but not yet consumed.
    Token m_token;
    int m_expressionDepth = 0;
    int m_textLine = 0;
    std::string m_folder;
    const FileReader& m_read;
    std::vector<Resource> m_resources;
    std::vector<std::string> m_files;
    // Block number, then place 0 to 15, then the text. The ordered map makes the output the same
    // for the same script.
    std::map<int64_t, std::map<int, std::string>> m_strings;
};

// Writes the units as numbers, so quotes, backslashes and non-ASCII characters need no escaping:
// "Hi" becomes {72, 105, 0}.
std::string WideArray(const std::string& name, const std::string& utf8) {
    std::ostringstream out;
    out << "const wchar_t " << name << "[] = {";
    for (char16_t unit : Utf16(utf8)) out << static_cast<unsigned>(unit) << ", ";
    out << "0};\n";
    return out.str();
}

}  // namespace

Compiled Compile(const std::string& text, const std::string& fileName, const std::string& folder,
                 const FileReader& read) {
    // Only the compiler's own errors become a failed result; an exception of another type, such as
    // one thrown by the reader, passes to the caller.
    try {
        return Parser(text, fileName, folder, read).Run();
    } catch (const Error& error) {
        Compiled failed;
        failed.error = error.what();
        return failed;
    }
}

// Writes the arrays first and the table after them, since the table refers to them by index:
// data0, type0 and name0 belong to resource 0.
std::string EmitSource(const std::vector<Resource>& resources) {
    std::ostringstream out;
    out << "// Written by the resource compiler: this module's resources.\n"
           "#include \"Platform/WinCompat/ui/UiResources.h\"\n\n"
           "namespace {\n\n";
    for (size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        out << "const unsigned char data" << i << "[] = {";
        for (size_t k = 0; k < r.data.size(); ++k) {
            if (k % 24 == 0) out << "\n    ";
            out << static_cast<unsigned>(r.data[k]) << ",";
        }
        // C++ has no empty arrays, so a resource without data gets one filler byte; the table
        // still states its size as 0.
        if (r.data.empty()) out << "0";
        out << "\n};\n";
        if (r.typeIsName) out << WideArray("type" + std::to_string(i), r.typeName);
        if (r.nameIsText) out << WideArray("name" + std::to_string(i), r.name);
    }
    out << "\nconst UiResource kResources[] = {\n";
    for (size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        out << "    {" << (r.typeIsName ? "type" + std::to_string(i) : "nullptr") << ", " << r.typeId << ", "
            << (r.nameIsText ? "name" + std::to_string(i) : "nullptr") << ", " << r.id << ", data" << i << ", "
            << r.data.size() << "},\n";
    }
    // The same need for one element; the count passed to UiRegisterResources stays 0, so the
    // filler row is not counted.
    if (resources.empty()) out << "    {nullptr, 0, nullptr, 0, nullptr, 0},\n";
    // The generated functions run when the module is loaded and unloaded. Each finds its module by
    // its own address, so the same source works in a program or a shared library.
    out << "};\n\n"
           "// The table belongs to the module this source is linked into: its base\n"
           "// address is the module's handle.\n"
           "__attribute__((constructor)) void RegisterModuleResources() {\n"
           "    UiRegisterResources(UiModuleOf(reinterpret_cast<const void*>(&RegisterModuleResources)), kResources, "
        << resources.size()
        << ");\n"
           "}\n\n"
           "__attribute__((destructor)) void UnregisterModuleResources() {\n"
           "    UiUnregisterResources(UiModuleOf(reinterpret_cast<const void*>(&RegisterModuleResources)));\n"
           "}\n\n"
           "}  // namespace\n";
    return out.str();
}

}  // namespace qvrc
