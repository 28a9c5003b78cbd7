#pragma once
// MappedFile: the system side of FileMap, one read-only mapping of a whole
// existing file (its open descriptor and its view). Made by Open, released
// by Close; a null record is no mapping.

#include <cstdint>

struct MappedFile {
    int descriptor = -1;
    void* view = nullptr;
    uint64_t length = 0;

    // Opens the file for reading and maps all of it; null when a step fails
    // (what was opened is closed again). An empty file can't be mapped.
    static MappedFile* Open(const char* path);
    // Unmaps, closes and frees; nothing for null.
    static void Close(MappedFile* record);
    // The low 32 bits of the file's size.
    static uint32_t GetSize(const MappedFile& record) { return static_cast<uint32_t>(record.length); }
    static const void* GetData(const MappedFile& record) { return record.view; }
    // The last-write time in milliseconds since 1970; 0 when unknown.
    static uint64_t GetModifiedTime(const MappedFile& record);
};
