// The bounded reader of dialog templates.

#include "Platform/WinCompat/ui/DialogTemplate.h"

namespace qvui {
namespace {

// Turns the raw bytes of a dialog template into a DialogTemplate, header first and then item by
// item. ReadDialogTemplate tells the extended layout from the plain one by the first two words and
// pulls the fields through one Reader in stored order. A read that would pass the end yields zero
// or nothing, leaves the position alone and marks the reader failed for good, so a run of fields
// is checked once with Ok().
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    bool Ok() const { return m_ok; }
    size_t At() const { return m_at; }

    WORD Word() {
        if (!Need(2)) return 0;
        // Built byte by byte, low byte first, so odd offsets are fine: 0x34, 0x12 gives 0x1234.
        const WORD value = static_cast<WORD>(m_data[m_at] | (m_data[m_at + 1] << 8));
        m_at += 2;
        return value;
    }
    DWORD Dword() {
        const DWORD low = Word();
        return low | (static_cast<DWORD>(Word()) << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() {
        if (!Need(1)) return 0;
        return m_data[m_at++];
    }
    // A text of UTF-16 units up to its zero.
    std::wstring Text() {
        std::wstring text;
        for (;;) {
            const WORD unit = Word();
            if (!m_ok || unit == 0) break;
            text += static_cast<wchar_t>(unit);
        }
        return text;
    }
    // Absent (0), a number (0xFFFF then the number) or a text.
    TemplateName Name() {
        TemplateName name;
        const size_t start = m_at;
        const WORD first = Word();
        if (!m_ok || first == 0) return name;
        name.present = true;
        if (first == 0xFFFF) {
            name.numeric = true;
            name.id = Word();
            return name;
        }
        // The unit just read is the text's first character, so step back before reading it as
        // text.
        m_at = start;
        name.text = Text();
        return name;
    }
    void Align(size_t to) {
        // Rounds the offset up, counted from the template's start: with `to` 4, 18 becomes 20 and
        // 20 stays.
        const size_t padded = (m_at + to - 1) / to * to;
        if (padded > m_size) {
            m_ok = false;
            return;
        }
        m_at = padded;
    }
    std::vector<unsigned char> Bytes(size_t count) {
        if (!Need(count)) return {};
        std::vector<unsigned char> bytes(m_data + m_at, m_data + m_at + count);
        m_at += count;
        return bytes;
    }

private:
    bool Need(size_t count) {
        // Subtracting cannot wrap, since m_at never exceeds m_size; m_at + count could.
        if (!m_ok || m_size - m_at < count) {
            m_ok = false;
            return false;
        }
        return true;
    }

    const unsigned char* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_ok = true;
};

}  // namespace

std::optional<DialogTemplate> ReadDialogTemplate(const void* data, size_t size) {
    if (!data) return std::nullopt;
    Reader in(static_cast<const unsigned char*>(data), size);
    DialogTemplate t;
    const WORD version = in.Word();
    const WORD signature = in.Word();
    t.extended = in.Ok() && version == 1 && signature == 0xFFFF;
    WORD count;
    if (t.extended) {
        t.helpId = in.Dword();
        t.exStyle = in.Dword();
        t.style = in.Dword();
    } else {
        in = Reader(static_cast<const unsigned char*>(data), size);
        // The plain layout has no signature: those four bytes were the style, so reading restarts
        // at byte 0.
        t.style = in.Dword();
        t.exStyle = in.Dword();
    }
    count = in.Word();
    t.x = in.Short();
    t.y = in.Short();
    t.cx = in.Short();
    t.cy = in.Short();
    t.menu = in.Name();
    t.className = in.Name();
    t.title = in.Text();
    // A style with DS_SHELLFONT_STYLE (0x48) passes too, as it contains 0x40.
    if (t.style & DS_SETFONT_STYLE) {
        t.hasFont = true;
        t.pointSize = in.Word();
        if (t.extended) {
            t.weight = in.Word();
            t.italic = in.Byte();
            t.charset = in.Byte();
        }
        t.face = in.Text();
    }
    // A failed count reads as 0 and would skip the loop, so the header needs its own check.
    if (!in.Ok()) return std::nullopt;
    for (WORD i = 0; i < count; ++i) {
        in.Align(4);
        TemplateItem item;
        if (t.extended) {
            item.helpId = in.Dword();
            item.exStyle = in.Dword();
            item.style = in.Dword();
        } else {
            item.style = in.Dword();
            item.exStyle = in.Dword();
        }
        item.x = in.Short();
        item.y = in.Short();
        item.cx = in.Short();
        item.cy = in.Short();
        item.id = t.extended ? in.Dword() : in.Word();
        item.className = in.Name();
        item.title = in.Name();
        // The plain layout counts the size word in its creation data.
        WORD extra = in.Word();
        // A stored 6 leaves 4 bytes to read; 0 stays 0 instead of wrapping to 65534.
        if (!t.extended && extra >= 2) extra = static_cast<WORD>(extra - 2);
        item.creationData = in.Bytes(extra);
        // An item may lack a title but not a class; one bad item discards the whole template.
        if (!in.Ok() || !item.className.present) return std::nullopt;
        t.items.push_back(std::move(item));
    }
    return t;
}

}  // namespace qvui
