#pragma once
// OSFile: one open file of the OS layer, with a whole-file lock and line
// reading.
//
// The object is closed (no handle) or open; Open on an open object closes it
// first and the destructor closes. A file opened read-only refuses Write,
// SetSize and Flush without a system call and clamps Seek to its size. Lock
// takes an exclusive lock over the whole file, owned by this object until
// Unlock or Close. One thread uses an object at a time. Results follow the
// OS layer: 0 success, 1 failure, byte counts, positions with -1.

#include <cstdint>
#include <string>

class OSFile {
public:
    OSFile() = default;
    ~OSFile();
    OSFile(const OSFile&) = delete;
    OSFile& operator=(const OSFile&) = delete;

    // mode as QV_OS::OpenFile (0 read, 1 write, 2 read-write).
    int Open(const char* path, int mode);
    // As Open, for a path that must stay below the folder `root`
    // (QV_OS::OpenFileBeneath: no link on the way or at the file, mode 1
    // creates the file new). An empty root opens as Open does; a path
    // outside root fails.
    int OpenBeneath(const std::string& root, const std::string& path, int mode);
    void Close();

    uint32_t Read(void* buffer, uint32_t count);
    uint32_t Write(const void* buffer, uint32_t count);
    // Always from the beginning. A read-only file past its end is positioned
    // at its end and clamped is set.
    int64_t Seek(int64_t offset, bool* clamped);
    int64_t Tell();
    uint64_t GetSize();
    // Cuts or extends the file; 0 when its size is then the one asked for.
    int SetSize(uint64_t size);
    bool IsEof();
    int Lock(bool wait);
    int Unlock();
    bool Flush();
    // Last-write time in milliseconds since 1970; 0 when unknown.
    uint64_t GetWriteTime();
    // Reads up to and including the next '\n' (a '\r' before it stays).
    // text holds the bytes read followed by one added NUL character; returns
    // the number of bytes read. atEnd is set when the read stopped at the end
    // of the file.
    uint32_t ReadLine(std::string& text, bool& atEnd);

    bool IsOpen() const { return m_handle != -1; }
    int GetHandle() const { return m_handle; }
    const std::string& GetPath() const { return m_path; }

private:
    // Takes an opened handle (1 for none).
    int Adopt(int handle, const std::string& path, int mode);

    int m_handle = -1;
    bool m_locked = false;
    bool m_readOnly = false;
    uint64_t m_lockLength = 0;
    std::string m_path;
};
