#pragma once
// The framework's files: CFile over a file descriptor, CMemFile with the
// same interface over a memory block, CStdioFile reading and writing lines
// of UTF-16 (with a byte-order mark) or UTF-8 text, and CFileStream, a
// stream interface over any of them.
//
// Model. A CFile is closed or open; Open on an open file closes it first and
// the destructor closes it. No operation throws: failures come back as FALSE,
// 0 or an HRESULT, and the names stay empty after a failed Open. Paths may
// use '\\' or '/' and are given to the system as UTF-8; the file's name,
// path and title are worked out from the text of the path, without touching
// the disk. Descriptors are never inherited by started programs.
//
// Threads. A file object belongs to one thread at a time. Range locks are
// open-file-description locks: they hold against other descriptions of the
// same file in this process and in others, and are never waited for.
//
// Ownership. A CMemFile frees its block at Close only when it allocated it
// (auto-delete); the caller's bytes given to the second constructor are
// only read. CFileStream does not own its file.

#include <cstddef>
#include <vector>

#include "DialogFramework/String.h"
#include "Platform/WinCompat/WinDef.h"
#include "Platform/WinCompat/com/OleIdl.h"

namespace Casement {

// Seek methods.
inline constexpr UINT FILE_BEGIN = 0;
inline constexpr UINT FILE_CURRENT = 1;
inline constexpr UINT FILE_END = 2;

class CFile {
public:
    // Open flags: the access in bits 0-1, the sharing in bits 4-6, then
    // inheritance, creation, text or binary mode and the system hints.
    static constexpr UINT OpenRead = 0x0000;
    static constexpr UINT OpenWrite = 0x0001;
    static constexpr UINT OpenReadWrite = 0x0002;
    // No access: the file's names and length only. Refused with OpenCreate.
    static constexpr UINT OpenNoAccess = 0x0003;
    // Sharing is accepted and has no effect: Linux has no mandatory sharing.
    static constexpr UINT ShareExclusive = 0x0010;
    static constexpr UINT ShareDenyWrite = 0x0020;
    static constexpr UINT ShareDenyRead = 0x0030;
    static constexpr UINT ShareDenyNone = 0x0040;
    // Descriptors are never inherited, so this changes nothing.
    static constexpr UINT OpenNoInherit = 0x0080;
    // Create or empty the file; with OpenNoTruncate keep an existing one.
    static constexpr UINT OpenCreate = 0x1000;
    static constexpr UINT OpenNoTruncate = 0x2000;
    static constexpr UINT OpenText = 0x4000;
    static constexpr UINT OpenBinary = 0x8000;
    // Hints: no buffering (the data is read once), write-through (each write
    // reaches the disk before it returns), random and sequential access.
    static constexpr UINT OpenNoBuffering = 0x10000;
    static constexpr UINT OpenWriteThrough = 0x20000;
    static constexpr UINT OpenRandomAccess = 0x40000;
    static constexpr UINT OpenSequentialScan = 0x80000;

    CFile() = default;
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // TRUE when nothing was open or the descriptor closed cleanly; the file
    // counts as closed either way.
    virtual BOOL Close();
    // Writes the file's data to the disk.
    virtual BOOL Flush();
    virtual ULONGLONG GetLength();
    virtual ULONGLONG GetPosition();
    // Locks a byte range for this open file; FALSE at once while another
    // open file holds any of it. A range of 0 bytes, or one that ends past
    // 2^63, is refused.
    virtual BOOL LockRange(ULONGLONG position, ULONGLONG count);
    virtual BOOL Open(LPCWSTR path, UINT openFlags);
    // The number of bytes read (fewer at the end of the file), 0 on failure.
    virtual UINT Read(void* buffer, UINT count);
    // The new position, or ULONGLONG(-1) when the move is refused (before
    // the start, no file, an unknown method).
    virtual ULONGLONG Seek(LONGLONG offset, UINT method);
    // Moves to `length` and cuts or extends the file there.
    virtual BOOL SetLength(ULONGLONG length);
    virtual BOOL UnlockRange(ULONGLONG position, ULONGLONG count);
    // TRUE only when every byte was written.
    virtual BOOL Write(const void* buffer, UINT count);

    const CString& GetFileName() const { return m_fileName; }
    const CString& GetFilePath() const { return m_filePath; }
    const CString& GetFileTitle() const { return m_fileTitle; }
    bool IsOpen() const { return m_hFile >= 0; }

protected:
    // The name part of the full path, with its extension.
    CString m_fileName;
    CString m_filePath;
    // The name up to its last '.'; empty when the name has none.
    CString m_fileTitle;
    // The descriptor, -1 when no file is open.
    int m_hFile = -1;
};

class CMemFile : public CFile {
public:
    // An empty file that allocates its block in steps of `growStep` bytes and
    // frees it at Close. With a step of 0 it cannot grow: writes and lengths
    // beyond its block fail.
    explicit CMemFile(UINT growStep);
    // A file over the caller's bytes, which stay the caller's: it cannot
    // grow and is only read.
    CMemFile(BYTE* bytes, UINT size);
    ~CMemFile() override;

    BOOL Close() override;
    BOOL Flush() override { return TRUE; }
    ULONGLONG GetLength() override { return m_fileLength; }
    ULONGLONG GetPosition() override { return m_position; }
    BOOL LockRange(ULONGLONG, ULONGLONG) override { return FALSE; }
    UINT Read(void* buffer, UINT count) override;
    // Positions past the length grow the block without changing the length;
    // a move that cannot be made (before the start, past 2^32 - 1, a block
    // that cannot grow) leaves the position and returns it.
    ULONGLONG Seek(LONGLONG offset, UINT method) override;
    BOOL SetLength(ULONGLONG length) override;
    BOOL UnlockRange(ULONGLONG, ULONGLONG) override { return FALSE; }
    // FALSE for 0 bytes, for an end past 2^32 - 1 and when the block cannot
    // grow (the file is then unchanged).
    BOOL Write(const void* buffer, UINT count) override;
    // Grows the block in whole steps until it holds `size` bytes; FALSE,
    // leaving the block as it was, when it cannot.
    virtual BOOL GrowFile(ULONGLONG size);

protected:
    UINT m_growStep = 0;
    UINT m_position = 0;
    UINT m_bufferSize = 0;
    UINT m_fileLength = 0;
    BYTE* m_buffer = nullptr;
    BOOL m_autoDelete = TRUE;
};

// Lines of text. A file that starts with the bytes FF FE is read as UTF-16
// little-endian units after them; any other file as UTF-8, where a byte that
// starts no valid sequence is the character of its own value (so a file in
// a one-byte code page still gives one character per byte). Reading goes
// through a buffer of the object's own; positions and seeks stay exact.
class CStdioFile : public CFile {
public:
    CStdioFile() = default;
    ~CStdioFile() override;

    // Opens as CFile does (text mode ignored) and looks for the byte-order
    // mark in a file that is not empty. An empty file keeps the mode it had
    // (UTF-16 for a new object).
    BOOL Open(LPCWSTR path, UINT openFlags) override;
    BOOL Close() override;
    ULONGLONG GetPosition() override;
    UINT Read(void* buffer, UINT count) override;
    ULONGLONG Seek(LONGLONG offset, UINT method) override;
    BOOL SetLength(ULONGLONG length) override;
    BOOL Write(const void* buffer, UINT count) override;

    // Writes the text up to its zero, a line feed not after a carriage
    // return as CR LF; in UTF-16 mode an empty file gets the byte-order mark
    // first. Write errors are not reported.
    virtual void WriteString(LPCWSTR text);
    // The next line without its line feed, every carriage return dropped;
    // FALSE only when the file ended before any character.
    virtual BOOL ReadString(CString& line);
    // Up to `maximum` units, carriage returns counted but not stored; a line
    // feed is stored and ends the read (not stored when fewer than 2 places
    // are left). Writes no terminating zero. Null when the file ended before
    // any character.
    virtual LPWSTR ReadString(LPWSTR buffer, UINT maximum);

    bool IsUtf16() const { return m_utf16; }

private:
    // The next character as one or two units and the bytes it takes; false
    // at the end of the file.
    bool PeekCharacter(WCHAR units[2], int* unitCount, size_t* byteCount);
    // Makes `wanted` unread bytes available unless the file ends first.
    size_t Fill(size_t wanted);
    // Gives unread bytes back to the descriptor, so that its position is the
    // object's position again.
    void DropReadAhead();

    BOOL m_utf16 = TRUE;
    std::vector<BYTE> m_readAhead;
    size_t m_readPos = 0;
};

// A stream interface over a CFile it does not own; not reference counted
// (AddRef and Release answer 1 and 0). Exceptions from the file are answered
// with E_UNEXPECTED.
class CFileStream : public IStream {
public:
    explicit CFileStream(CFile* file) : m_file(file) {}
    virtual ~CFileStream() = default;

    // The stream itself for IID_IUnknown and IID_IStream (no reference is
    // added); E_POINTER for a null result pointer, else E_NOINTERFACE.
    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 0; }
    HRESULT Read(void* buffer, ULONG count, ULONG* countRead) override;
    // E_FAIL, with 0 written, when the file could not take every byte.
    HRESULT Write(const void* buffer, ULONG count, ULONG* countWritten) override;
    // Flushes the file, then seeks; E_NOTIMPL without a file.
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override;
    HRESULT SetSize(ULONGLONG) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULONGLONG, ULONGLONG*, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULONGLONG, ULONGLONG, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULONGLONG, ULONGLONG, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    CFile* m_file;
};

}  // namespace Casement
