#pragma once
// Builds in-memory dialog templates and initialisation data for the
// container's tests and fuzz target: either template layout, items given
// by class name, id and rectangle in dialog units.

#include "Platform/WinCompat/WinDef.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace memtemplate {

struct Item {
    const wchar_t* className;
    WORD id;
    short x, y, cx, cy;
};

class Template {
public:
    Template(bool extended, DWORD style, short cx, short cy, std::initializer_list<Item> items) : m_extended(extended)
    {
        if (extended) {
            Word(1), Word(0xFFFF), Dword(0), Dword(0), Dword(style);
        } else {
            Dword(style), Dword(0);
        }
        Word(static_cast<WORD>(items.size()));
        Word(0), Word(0), Word(static_cast<WORD>(cx)), Word(static_cast<WORD>(cy));
        Word(0), Word(0), Word(0);  // no menu, default class, no title
        for (const Item& item : items) Add(item);
    }
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    void Word(WORD w) { m_bytes.push_back(static_cast<BYTE>(w)), m_bytes.push_back(static_cast<BYTE>(w >> 8)); }
    void Dword(DWORD d) { Word(static_cast<WORD>(d)), Word(static_cast<WORD>(d >> 16)); }
    void Add(const Item& item)
    {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
        const DWORD style = 0x50000000;  // WS_CHILD | WS_VISIBLE
        if (m_extended) {
            Dword(7), Dword(0), Dword(style);
        } else {
            Dword(style), Dword(0);
        }
        Word(static_cast<WORD>(item.x)), Word(static_cast<WORD>(item.y));
        Word(static_cast<WORD>(item.cx)), Word(static_cast<WORD>(item.cy));
        if (m_extended) Dword(item.id); else Word(item.id);
        for (const wchar_t* c = item.className; *c; ++c) Word(static_cast<WORD>(*c));
        Word(0), Word(0), Word(0);  // class end, no title, no extra bytes
    }
    bool m_extended;
    std::vector<BYTE> m_bytes;
};

// One initialisation-data record; for the control messages `text` becomes
// the counted UTF-16 text before the state.
inline std::vector<BYTE> Record(WORD id, WORD message, const std::wstring& text, const std::string& state)
{
    std::vector<BYTE> data;
    const DWORD count = static_cast<DWORD>(text.size());
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(count >> (8 * i)));
    for (wchar_t c : text) data.push_back(static_cast<BYTE>(c)), data.push_back(static_cast<BYTE>(c >> 8));
    data.insert(data.end(), state.begin(), state.end());
    std::vector<BYTE> bytes{static_cast<BYTE>(id), static_cast<BYTE>(id >> 8), static_cast<BYTE>(message),
                            static_cast<BYTE>(message >> 8)};
    const DWORD length = static_cast<DWORD>(data.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(length >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The record that ends the data.
inline const std::vector<BYTE> kEnd{0, 0};

inline std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

}  // namespace memtemplate
