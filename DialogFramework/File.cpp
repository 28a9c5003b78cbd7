#include "DialogFramework/File.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/Common/Utility/Encoding.h"

namespace Casement {

// ---- CMemFile ---------------------------------------------------------------

CMemFile::CMemFile(UINT growStep) : m_growStep(growStep) {}

CMemFile::CMemFile(BYTE* bytes, UINT size)
    : m_bufferSize(size), m_fileLength(size), m_buffer(bytes), m_autoDelete(FALSE) {}

CMemFile::~CMemFile() { CMemFile::Close(); }

BOOL CMemFile::Close() {
    m_growStep = 0;
    m_position = 0;
    m_bufferSize = 0;
    m_fileLength = 0;
    if (m_autoDelete) free(m_buffer);
    m_buffer = nullptr;
    return TRUE;
}

UINT CMemFile::Read(void* buffer, UINT count) {
    if (count == 0 || m_position >= m_fileLength) return 0;
    UINT n = std::min(count, m_fileLength - m_position);
    memcpy(buffer, m_buffer + m_position, n);
    m_position += n;
    return n;
}

ULONGLONG CMemFile::Seek(LONGLONG offset, UINT method) {
    int64_t base;
    switch (method) {
        case FILE_BEGIN: base = 0; break;
        case FILE_CURRENT: base = m_position; break;
        case FILE_END: base = m_fileLength; break;
        default: return m_position;
    }
    // The position is 32 bits wide: a result outside that range is refused
    // rather than wrapped.
    if (offset > static_cast<LONGLONG>(UINT32_MAX) || offset < -static_cast<LONGLONG>(UINT32_MAX)) {
        return m_position;
    }
    int64_t target = base + offset;
    if (target < 0 || target > UINT32_MAX) return m_position;
    if (static_cast<uint64_t>(target) > m_fileLength && !GrowFile(static_cast<ULONGLONG>(target))) {
        return m_position;
    }
    m_position = static_cast<UINT>(target);
    return m_position;
}

BOOL CMemFile::SetLength(ULONGLONG length) {
    if (length > UINT32_MAX) return FALSE;
    if (length > m_bufferSize && !GrowFile(length)) return FALSE;
    if (m_position > length) m_position = static_cast<UINT>(length);
    m_fileLength = static_cast<UINT>(length);
    return TRUE;
}

BOOL CMemFile::Write(const void* buffer, UINT count) {
    if (count == 0) return FALSE;
    uint64_t end = static_cast<uint64_t>(m_position) + count;
    if (end > UINT32_MAX) return FALSE;
    if (end > m_bufferSize && !GrowFile(end)) return FALSE;
    memcpy(m_buffer + m_position, buffer, count);
    m_position = static_cast<UINT>(end);
    if (m_position > m_fileLength) m_fileLength = m_position;
    return TRUE;
}

BOOL CMemFile::GrowFile(ULONGLONG size) {
    if (size <= m_bufferSize) return TRUE;
    // A step of 0 never reaches the size; a block over the caller's bytes is
    // not ours to reallocate.
    if (m_growStep == 0 || !m_autoDelete || size > UINT32_MAX) return FALSE;
    uint64_t steps = (size - m_bufferSize + m_growStep - 1) / m_growStep;
    uint64_t newSize = std::min<uint64_t>(m_bufferSize + steps * m_growStep, UINT32_MAX);
    auto* grown = static_cast<BYTE*>(realloc(m_buffer, newSize));
    if (!grown) return FALSE;
    // Bytes between the length and a later write read as zeros.
    memset(grown + m_bufferSize, 0, newSize - m_bufferSize);
    m_buffer = grown;
    m_bufferSize = static_cast<UINT>(newSize);
    return TRUE;
}

// ---- CStdioFile -------------------------------------------------------------

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool IsContinuation(BYTE b) { return (b & 0xC0) == 0x80; }

// One character of UTF-8 at `p` (at least one byte, `available` in all) as
// one or two UTF-16 units; returns the bytes it takes. A byte that starts no
// valid, shortest-form sequence of a scalar value is the character of its
// own value.
size_t DecodeCharacter(const BYTE* p, size_t available, WCHAR units[2], int* unitCount) {
    *unitCount = 1;
    BYTE lead = p[0];
    size_t length = 0;
    BYTE low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    bool valid = length != 0 && available >= length && p[1] >= low && p[1] <= high;
    for (size_t i = 2; valid && i < length; ++i) valid = IsContinuation(p[i]);
    if (!valid) {
        units[0] = lead;
        return 1;
    }
    char32_t c = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
    if (c > 0xFFFF) {
        units[0] = HighSurrogate(c);
        units[1] = LowSurrogate(c);
        *unitCount = 2;
    } else {
        units[0] = static_cast<WCHAR>(c);
    }
    return length;
}

}  // namespace

CStdioFile::~CStdioFile() = default;

BOOL CStdioFile::Open(LPCWSTR path, UINT openFlags) {
    m_readAhead.clear();
    m_readPos = 0;
    if (!CFile::Open(path, openFlags & ~OpenText)) return FALSE;
    if (CFile::GetLength() == 0) return TRUE;
    BYTE mark[2] = {};
    if (CFile::Read(mark, 2) == 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
        m_utf16 = TRUE;
        return TRUE;
    }
    m_utf16 = FALSE;
    CFile::Seek(0, FILE_BEGIN);
    return TRUE;
}

BOOL CStdioFile::Close() {
    m_readAhead.clear();
    m_readPos = 0;
    return CFile::Close();
}

ULONGLONG CStdioFile::GetPosition() {
    ULONGLONG position = CFile::GetPosition();
    if (position == ~0ULL) return position;
    return position - (m_readAhead.size() - m_readPos);
}

UINT CStdioFile::Read(void* buffer, UINT count) {
    size_t unread = m_readAhead.size() - m_readPos;
    UINT fromBuffer = static_cast<UINT>(std::min<size_t>(count, unread));
    if (fromBuffer) {
        memcpy(buffer, m_readAhead.data() + m_readPos, fromBuffer);
        m_readPos += fromBuffer;
    }
    if (fromBuffer == count) return count;
    return fromBuffer + CFile::Read(static_cast<BYTE*>(buffer) + fromBuffer, count - fromBuffer);
}

ULONGLONG CStdioFile::Seek(LONGLONG offset, UINT method) {
    DropReadAhead();
    return CFile::Seek(offset, method);
}

BOOL CStdioFile::SetLength(ULONGLONG length) {
    DropReadAhead();
    return CFile::SetLength(length);
}

BOOL CStdioFile::Write(const void* buffer, UINT count) {
    DropReadAhead();
    return CFile::Write(buffer, count);
}

void CStdioFile::DropReadAhead() {
    size_t unread = m_readAhead.size() - m_readPos;
    if (unread) CFile::Seek(-static_cast<LONGLONG>(unread), FILE_CURRENT);
    m_readAhead.clear();
    m_readPos = 0;
}

size_t CStdioFile::Fill(size_t wanted) {
    size_t unread = m_readAhead.size() - m_readPos;
    if (unread >= wanted || m_hFile < 0) return unread;
    m_readAhead.erase(m_readAhead.begin(), m_readAhead.begin() + static_cast<ptrdiff_t>(m_readPos));
    m_readPos = 0;
    m_readAhead.resize(unread + kReadChunk);
    UINT n = CFile::Read(m_readAhead.data() + unread, static_cast<UINT>(kReadChunk));
    m_readAhead.resize(unread + n);
    return unread + n;
}

bool CStdioFile::PeekCharacter(WCHAR units[2], int* unitCount, size_t* byteCount) {
    if (m_utf16) {
        // A last odd byte is no character.
        if (Fill(2) < 2) return false;
        const BYTE* p = m_readAhead.data() + m_readPos;
        units[0] = static_cast<WCHAR>(p[0] | (p[1] << 8));
        *unitCount = 1;
        *byteCount = 2;
        return true;
    }
    size_t available = Fill(4);
    if (available == 0) return false;
    *byteCount = DecodeCharacter(m_readAhead.data() + m_readPos, available, units, unitCount);
    return true;
}

BOOL CStdioFile::ReadString(CString& line) {
    std::wstring& text = line.m_text;
    text.clear();
    bool any = false;
    bool atEnd = false;
    const size_t whole = m_utf16 ? 2 : 4;  // the bytes of the longest character
    for (;;) {
        size_t unread = m_readAhead.size() - m_readPos;
        if (unread < whole) {
            unread = Fill(whole);
            atEnd = unread < whole;
            if (unread == 0) break;
        }
        const BYTE* p = m_readAhead.data() + m_readPos;
        size_t i = 0;
        if (m_utf16) {
            size_t stop = 0;
            while (stop + 1 < unread && !(p[stop] == '\n' && p[stop + 1] == 0)) stop += 2;
            size_t kept = text.size();
            text.resize(kept + stop / 2);
            WCHAR* out = text.data() + kept;
            for (; i < stop; i += 2) {
                WCHAR unit = static_cast<WCHAR>(p[i] | (p[i + 1] << 8));
                if (unit != L'\r') *out++ = unit;
            }
            text.resize(static_cast<size_t>(out - text.data()));
            m_readPos += i;
            if (stop + 1 < unread) {
                m_readPos += 2;
                return TRUE;
            }
            if (i) any = true;
            // What is left is a last odd byte, which is no character.
            if (atEnd) break;
            continue;
        }
        // Decodes up to the line feed or the end of what is buffered; a
        // sequence is decoded only with all its bytes in view, unless the
        // file ends first (a line feed is never part of one).
        const void* feed = memchr(p, '\n', unread);
        size_t stop = feed ? static_cast<size_t>(static_cast<const BYTE*>(feed) - p) : unread;
        // The carriage return of a CR LF ending is stepped over at the end,
        // so that the line's last bytes still go eight at a time.
        size_t limit = (feed && stop > 0 && p[stop - 1] == '\r') ? stop - 1 : stop;
        size_t kept = text.size();
        text.resize(kept + stop);  // a character takes at least as many bytes as units
        WCHAR* out = text.data() + kept;
        while (i < limit) {
            // Eight bytes at a time while they hold no carriage return and
            // nothing above 0x7F.
            while (limit - i >= 8) {
                // A local copy, which the stores below cannot alias, lets the
                // compiler widen the eight bytes together.
                BYTE block[8];
                memcpy(block, p + i, sizeof block);
                uint64_t word;
                memcpy(&word, block, sizeof word);
                uint64_t returns = word ^ 0x0D0D0D0D0D0D0D0Dull;
                if ((word | ((returns - 0x0101010101010101ull) & ~returns)) & 0x8080808080808080ull) break;
                for (int k = 0; k < 8; ++k) out[k] = block[k];
                out += 8;
                i += 8;
            }
            if (i == limit) break;
            if (p[i] < 0x80) {
                if (p[i] != '\r') *out++ = p[i];
                ++i;
                continue;
            }
            if (!feed && !atEnd && unread - i < whole) break;
            WCHAR units[2];
            int unitCount;
            i += DecodeCharacter(p + i, unread - i, units, &unitCount);
            *out++ = units[0];
            if (unitCount == 2) *out++ = units[1];
        }
        if (i == limit) i = stop;
        text.resize(static_cast<size_t>(out - text.data()));
        if (i) any = true;
        m_readPos += i;
        if (feed && i == stop) {
            ++m_readPos;
            return TRUE;
        }
        if (atEnd && i == unread) break;
    }
    return any ? TRUE : FALSE;
}

LPWSTR CStdioFile::ReadString(LPWSTR buffer, UINT maximum) {
    UINT read = 0;
    UINT stored = 0;
    bool ended = false;
    while (read < maximum) {
        WCHAR units[2];
        int unitCount;
        size_t bytes;
        if (!PeekCharacter(units, &unitCount, &bytes)) {
            ended = true;
            break;
        }
        // A character of two units that does not fit stays for the next read.
        if (static_cast<UINT>(unitCount) > maximum - read) break;
        m_readPos += bytes;
        read += static_cast<UINT>(unitCount);
        if (units[0] == L'\n') {
            if (maximum - stored >= 2) buffer[stored++] = L'\n';
            return buffer;
        }
        for (int k = 0; k < unitCount; ++k) {
            if (units[k] != L'\r') buffer[stored++] = units[k];
        }
    }
    return ended && read == 0 ? nullptr : buffer;
}

void CStdioFile::WriteString(LPCWSTR text) {
    if (!text) return;
    DropReadAhead();
    std::wstring lines;
    WCHAR previous = 0;
    for (const WCHAR* p = text; *p; ++p) {
        if (*p == L'\n' && previous != L'\r') lines.push_back(L'\r');
        lines.push_back(*p);
        previous = *p;
    }
    std::string bytes;
    if (m_utf16) {
        if (CFile::GetLength() == 0) bytes = "\xFF\xFE";
        bytes.reserve(bytes.size() + lines.size() * 2);
        for (WCHAR unit : lines) {
            uint32_t u = static_cast<uint32_t>(unit) > 0xFFFF ? 0xFFFD : static_cast<uint32_t>(unit);
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
    } else {
        // A surrogate pair becomes one four-byte sequence, a lone surrogate
        // U+FFFD.
        bytes = ToNarrow(lines);
    }
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        UINT chunk = static_cast<UINT>(std::min<size_t>(left, 1u << 30));
        if (!CFile::Write(p, chunk)) return;
        p += chunk;
        left -= chunk;
    }
}

// ---- CFileStream ------------------------------------------------------------

HRESULT CFileStream::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IStream) {
        *object = this;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CFileStream::Read(void* buffer, ULONG count, ULONG* countRead) {
    if (!m_file) return E_NOTIMPL;
    try {
        UINT n = m_file->Read(buffer, count);
        if (countRead) *countRead = n;
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT CFileStream::Write(const void* buffer, ULONG count, ULONG* countWritten) {
    if (!m_file) return E_NOTIMPL;
    try {
        // Nothing to write is no failure, though a memory file refuses it.
        BOOL written = count == 0 || m_file->Write(buffer, count);
        if (countWritten) *countWritten = written ? count : 0;
        return written ? S_OK : E_FAIL;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT CFileStream::Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) {
    if (!m_file) return E_NOTIMPL;
    try {
        m_file->Flush();
        ULONGLONG position = m_file->Seek(move, origin);
        if (newPosition) *newPosition = position;
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace Casement
