/*
 * Keeps a string's text in one array and lends out a second, separate array to callers that need
 * to write into it. GetBuffer fills the lent array from the text, and the text does not change
 * until ReleaseBuffer copies the result back, so the two calls belong in pairs. Loading and both
 * kinds of formatting build their result in temporary storage before storing it as the text. The
 * narrow-to-wide helpers at the end keep their own storage and share nothing with the string.
 */
#include "DialogFramework/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/WinApp.h"

namespace Casement {

namespace {

// Fixed ranges rather than iswspace, so trimming does not vary with the C locale.
bool IsTrimSpace(WCHAR c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

CString::CString(LPCWSTR text) {
    if (text) m_text = text;
}

// Leaves this string's own buffer alone: if one is handed out, a later ReleaseBuffer still
// overwrites the assigned text.
CString& CString::operator=(const CString& other) {
    if (this != &other) m_text = other.m_text;
    return *this;
}

LPWSTR CString::GetBuffer(int minimumLength) {
    size_t length = m_text.size();
    size_t wanted = minimumLength < 0 ? length : static_cast<size_t>(minimumLength);
    // For "hello", a minimum of 3 gives six units holding "hel" and zeros; a minimum of 10 gives
    // eleven. A second call before ReleaseBuffer refills from the text and drops what the caller
    // wrote.
    m_buffer.assign(std::max(wanted, length) + 1, L'\0');
    std::copy_n(m_text.begin(), std::min(wanted, length), m_buffer.begin());
    return m_buffer.data();
}

void CString::ReleaseBuffer() {
    if (m_buffer.empty()) {
        m_text.clear();
        return;
    }
    // The size bound stops the scan at the buffer's end when the caller has overwritten the last
    // zero.
    m_text.assign(m_buffer.data(), wcsnlen(m_buffer.data(), m_buffer.size()));
    m_buffer.clear();
    m_buffer.shrink_to_fit();
}

BOOL CString::LoadString(UINT id) {
    m_text.clear();
    CWinApp* app = GetApp();
    const HINSTANCE module = app ? app->GetResourceHandle() : nullptr;
    std::vector<WCHAR> buffer;
    int size = 64;
    int loaded = 0;
    do {
        size *= 4;
        buffer.assign(static_cast<size_t>(size), L'\0');
        loaded = ::LoadStringW(module, id, buffer.data(), size);
    } while (loaded >= size - 1);
    if (loaded > 0) m_text.assign(buffer.data(), static_cast<size_t>(loaded));
    return loaded > 0;
}

CString CString::Left(int count) const {
    if (count <= 0) return CString();
    return CString(m_text.substr(0, static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
    if (count <= 0) return CString();
    size_t n = std::min(static_cast<size_t>(count), m_text.size());
    return CString(m_text.substr(m_text.size() - n));
}

CString CString::Mid(int first) const {
    // A negative index becomes a huge one, which substr refuses like any
    // index past the end.
    return CString(m_text.substr(static_cast<size_t>(first)));
}

CString CString::Mid(int first, int count) const {
    return CString(m_text.substr(static_cast<size_t>(first), count < 0 ? 0 : static_cast<size_t>(count)));
}

int CString::Replace(LPCWSTR oldText, LPCWSTR newText) {
    // An empty pattern matches everywhere and would never let the scan end.
    if (!oldText || !*oldText) return 0;
    const std::wstring pattern(oldText);
    const std::wstring replacement(newText ? newText : L"");
    int replaced = 0;
    size_t pos = 0;
    while ((pos = m_text.find(pattern, pos)) != std::wstring::npos) {
        m_text.replace(pos, pattern.size(), replacement);
        // Stepping over the inserted text lets "a" become "aa" without matching its own output
        // forever.
        pos += replacement.size();
        ++replaced;
    }
    return replaced;
}

void CString::Trim() {
    TrimLeft();
    TrimRight();
}

void CString::TrimLeft() {
    size_t first = 0;
    while (first < m_text.size() && IsTrimSpace(m_text[first])) ++first;
    m_text.erase(0, first);
}

void CString::TrimRight() {
    size_t end = m_text.size();
    while (end > 0 && IsTrimSpace(m_text[end - 1])) --end;
    m_text.erase(end);
}

void CString::Format(LPCWSTR format, ...) {
    if (!format) return;
    // A growing wide memory stream measures and formats in one pass.
    wchar_t* formatted = nullptr;
    size_t size = 0;
    FILE* stream = open_wmemstream(&formatted, &size);
    if (!stream) throw std::bad_alloc();
    va_list args;
    va_start(args, format);
    int written = vfwprintf(stream, format, args);
    va_end(args);
    // Closing the stream brings `formatted` and `size` up to date, so both are read only
    // afterwards. The array then belongs to this function and must be freed on each path.
    fclose(stream);
    if (written >= 0) {
        try {
            // The old text is replaced only here, after formatting, so an argument may point into
            // this same string.
            m_text.assign(formatted, wcsnlen(formatted, size));
        } catch (...) {
            free(formatted);
            throw;
        }
    }
    free(formatted);
}

void CString::FormatMessageList(LPCWSTR format, const LPCWSTR* inserts, size_t count) {
    m_text.clear();
    if (!format) return;
    std::wstring out;
    const WCHAR* p = format;
    while (*p) {
        if (*p != L'%') {
            out.push_back(*p++);
            continue;
        }
        WCHAR next = p[1];
        // Must come before the two-unit step below, which would otherwise pass the terminator.
        if (next == L'\0') {
            out.push_back(L'%');
            break;
        }
        if (next >= L'1' && next <= L'9') {
            const WCHAR* q = p + 2;
            size_t number = static_cast<size_t>(next - L'0');
            // Takes a second digit greedily: with one insert, "%10" is number 10 and stays as
            // written, not insert 1 followed by "0".
            if (*q >= L'0' && *q <= L'9') number = number * 10 + static_cast<size_t>(*q++ - L'0');
            if (*q == L'!') {
                // Without a closing '!', q stays put and the rest, such as "!d", is copied as
                // ordinary text.
                const WCHAR* close = wcschr(q + 1, L'!');
                if (close) q = close + 1;
            }
            if (number <= count) {
                // A null insert within the count adds nothing.
                if (inserts[number - 1]) out += inserts[number - 1];
            } else {
                out.append(p, q);
            }
            p = q;
            continue;
        }
        p += 2;
        switch (next) {
            case L'0':
                m_text = std::move(out);
                return;
            case L'n':
                out += L"\r\n";
                break;
            case L'r':
                out.push_back(L'\r');
                break;
            case L't':
                out.push_back(L'\t');
                break;
            default:
                // "%%", "%.", "%!", "% " and any other non-digit: the character
                // without its '%'.
                out.push_back(next);
                break;
        }
    }
    m_text = std::move(out);
}

CString operator+(const CString& left, LPCWSTR right) {
    std::wstring text = left.GetString();
    if (right) text += right;
    return CString(std::move(text));
}

CString operator+(const CString& left, WCHAR right) {
    std::wstring text = left.GetString();
    text.push_back(right);
    return CString(std::move(text));
}

CString operator+(const CString& left, const CString& right) {
    return CString(left.GetString() + right.GetString());
}

BOOL operator!=(const CString& left, LPCWSTR right) {
    return wcscmp(left, right ? right : L"") != 0 ? TRUE : FALSE;
}

CA2W::CA2W(LPCSTR text) : m_source(text) {
    if (!text) return;
    std::wstring wide = ToWide(text);
    // The spare units stay zero, so the result is terminated. A null text returns earlier, leaving
    // the array empty.
    m_wide.assign(std::max(strlen(text), wide.size()) + 1, L'\0');
    std::copy(wide.begin(), wide.end(), m_wide.begin());
}

CBStr::CBStr(LPCSTR text) {
    // The temporary CA2W lives until the full expression ends, long enough for SysAllocString to
    // copy from it.
    if (text) m_bstr = SysAllocString(CA2W(text));
}

CBStr::~CBStr() { SysFreeString(m_bstr); }

}  // namespace Casement
