/*
 * Maps a regular file whole through POSIX calls and returns a heap record that owns the descriptor
 * and the view until Close; a step that fails in Open first releases what the earlier ones took.
 */
#include "Core/Common/FileLayer/Volumes/MappedFile.h"

#include <new>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MappedFile* MappedFile::Open(const char* path) {
    if (path == nullptr) return nullptr;
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    const int descriptor = open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status {};
    // mmap refuses a length of zero, so empty files are turned away here, as are directories,
    // which open accepts for reading.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        close(descriptor);
        return nullptr;
    }
    const auto length = static_cast<uint64_t>(status.st_size);
    void* view = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (view == MAP_FAILED) {
        close(descriptor);
        return nullptr;
    }
    auto* record = new (std::nothrow) MappedFile{descriptor, view, length};
    if (record == nullptr) {
        munmap(view, length);
        close(descriptor);
    }
    return record;
}

void MappedFile::Close(MappedFile* record) {
    if (record == nullptr) return;
    munmap(record->view, record->length);
    close(record->descriptor);
    delete record;
}

uint64_t MappedFile::GetModifiedTime(const MappedFile& record) {
    struct stat status {};
    if (fstat(record.descriptor, &status) != 0) return 0;
    // The nanoseconds are cut to whole milliseconds: 5 s and 1,999,999 ns give 5001.
    return static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(status.st_mtim.tv_nsec) / 1000000u;
}
