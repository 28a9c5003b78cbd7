#pragma once
// The framework's text string and the conversions of narrow text to wide.
//
// CString is a wide text (wchar_t elements, each one UTF-16 code unit) with
// a second array for functions that write into a caller's buffer: GetBuffer
// hands that array out, ReleaseBuffer takes its text back. Indexes and
// lengths count code units. A CString belongs to one thread at a time; its
// operations report misuse through the standard string's exceptions
// (std::out_of_range for a Mid index past the end) and std::bad_alloc.
//
// CA2W and CBStr convert narrow text (UTF-8, the system's code page) to wide
// text; an invalid UTF-8 sequence becomes U+FFFD. CBStr owns a BSTR made by
// SysAllocString and frees it when it ends.

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/WinCompat/WinDef.h"
#include "Platform/WinCompat/com/OleAuto.h"

namespace Casement {

class CString {
public:
    CString() = default;
    // A null pointer gives the empty string.
    CString(LPCWSTR text);  // NOLINT: converts implicitly, as the framework's callers expect.
    explicit CString(std::wstring text) : m_text(std::move(text)) {}
    // A copy takes the text only; its buffer starts empty.
    CString(const CString& other) : m_text(other.m_text) {}
    CString& operator=(const CString& other);
    CString(CString&&) noexcept = default;
    CString& operator=(CString&&) noexcept = default;

    operator LPCWSTR() const { return m_text.c_str(); }  // NOLINT: implicit by design.
    const std::wstring& GetString() const { return m_text; }

    // A zero-filled buffer of max(minimum, length) + 1 units holding the
    // first min(minimum, length) units of the text; a negative minimum
    // means the text's length. Valid until ReleaseBuffer.
    LPWSTR GetBuffer(int minimumLength);
    // The text becomes the buffer's units up to its first zero; the buffer
    // is emptied. Called without a buffer handed out, the text becomes empty.
    void ReleaseBuffer();

    // The string-table text of `id` from the application's resource module:
    // the buffer starts at 256 units and grows fourfold while the text fills
    // it. FALSE for a missing string (the text is then empty).
    BOOL LoadString(UINT id);

    // The first or last n units, or the whole text when it is shorter; a
    // negative n gives the empty text.
    CString Left(int count) const;
    CString Right(int count) const;
    // From index `first` (at most the length) to the end, or `count` units
    // from it (fewer at the end; a negative count gives the empty text).
    CString Mid(int first) const;
    CString Mid(int first, int count) const;

    // Replaces every occurrence of `oldText`, scanning on after each
    // inserted text; returns the number of replacements. An empty or null
    // `oldText` replaces nothing; a null `newText` is the empty text.
    int Replace(LPCWSTR oldText, LPCWSTR newText);

    // White space is 0x09 to 0x0D and 0x20 only; U+00A0 and every other
    // character above 0x7F is kept.
    void Trim();
    void TrimLeft();
    void TrimRight();

    // Formats with the C library's wide rules (%ls for a wide text, %s for a
    // narrow one). A null format changes nothing; so does a format the C
    // library refuses (a narrow %s argument that is not valid in the
    // locale's character set).
    void Format(LPCWSTR format, ...);

    // Formats a message text with inserts %1 to %99 taken from `inserts`,
    // each a wide text (LPCWSTR or CString). Only the inserts given are
    // read: an insert number beyond them stays in the text as written. An
    // insert's "!...!" type part is skipped (the insert is a text whatever
    // it names). %n gives CR LF, %0 ends the text, %% gives "%", %r a
    // carriage return, %t a tab, and any other character after a '%' (as in
    // "%.", "%!", "% ") is written without the '%'; a '%' that ends the text
    // stays. A null or empty format gives the empty text.
    template <typename... Inserts>
    void FormatMessage(LPCWSTR format, const Inserts&... inserts) {
        static_assert((std::is_convertible_v<const Inserts&, LPCWSTR> && ...),
                      "message inserts are wide texts");
        const LPCWSTR list[] = {static_cast<LPCWSTR>(inserts)..., nullptr};
        FormatMessageList(format, list, sizeof...(Inserts));
    }
    void FormatMessageList(LPCWSTR format, const LPCWSTR* inserts, size_t count);

private:
    // Reads lines into the text in place, keeping its capacity from line to
    // line.
    friend class CStdioFile;

    std::wstring m_text;
    std::vector<WCHAR> m_buffer;
};

CString operator+(const CString& left, LPCWSTR right);
CString operator+(const CString& left, WCHAR right);
CString operator+(const CString& left, const CString& right);
// Compares units in order up to the first zero; a null pointer is the empty
// text.
BOOL operator!=(const CString& left, LPCWSTR right);

// BSTR texts come from the component layer.
using ::SysAllocString;
using ::SysFreeString;

class CA2W {
public:
    // `text` is not owned; a null text converts to a null result.
    explicit CA2W(LPCSTR text);
    CA2W(const CA2W&) = delete;
    CA2W& operator=(const CA2W&) = delete;

    operator LPCWSTR() const { return m_source ? m_wide.data() : nullptr; }  // NOLINT

private:
    std::vector<WCHAR> m_wide;
    LPCSTR m_source = nullptr;
};

class CBStr {
public:
    explicit CBStr(LPCSTR text);
    ~CBStr();
    CBStr(const CBStr&) = delete;
    CBStr& operator=(const CBStr&) = delete;

    operator BSTR() const { return m_bstr; }  // NOLINT

private:
    BSTR m_bstr = nullptr;
};

}  // namespace Casement
