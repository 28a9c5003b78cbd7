/*
 * Joins a volume and one of its handles into a file object, with handle 0 meaning not open. Open
 * and Attach fill the pair and Close gives the handle back to the volume and drops the reference.
 * The read, write and position calls only need the volume to be set and leave the rest to it.
 */
#include "Core/Common/FileLayer/Volumes/File.h"

#include <new>

File::File(const SharedPointer<Volume>& volume, const std::string& path, int32_t access) {
    if (!Open(volume, path, access)) {
        Close();
        throw FileSystemFileError();
    }
}

File::File(const SharedPointer<Volume>& volume, Volume::Handle handle) {
    if (!Attach(volume, handle)) {
        m_volume.reset();
        m_handle = 0;
        throw FileSystemFileError();
    }
}

// m_handle starts at 0 here and changes only when the volume gives a duplicate. Without one the
// volume reference is dropped too, so the copy is a plain closed File whose calls return 0.
File::File(const File& other) : FileAbstract(other), m_volume(other.m_volume) {
    if (m_volume && other.m_handle != 0) m_handle = m_volume->Duplicate(other.m_handle);
    if (m_handle == 0) m_volume.reset();
}

File::~File() { Close(); }

RegisteredClass* File::StaticClass() { return RegisterClassOnce<File>("File", FileAbstract::StaticClass()); }

RegisteredClass* File::GetClassType() const { return StaticClass(); }

// Null when the memory for the copy can't be had, so callers test the result.
FileAbstract* File::Clone() const { return new (std::nothrow) File(*this); }

uint64_t File::Tell() { return m_volume ? m_volume->Tell(m_handle) : 0; }

uint64_t File::GetSize() { return m_volume ? m_volume->GetSize(m_handle) : 0; }

int32_t File::Read(void* buffer, uint32_t count) {
    return m_volume ? static_cast<int32_t>(m_volume->Read(m_handle, buffer, count)) : 0;
}

int32_t File::Write(const void* buffer, uint32_t count) {
    return m_volume ? static_cast<int32_t>(m_volume->Write(m_handle, buffer, count)) : 0;
}

int32_t File::Seek(uint32_t position) {
    return m_volume ? static_cast<int32_t>(m_volume->Seek(m_handle, position)) : 0;
}

uint64_t File::SetSize(uint32_t size) {
    if (!m_volume) return 0;
    // The seek's result isn't checked; the cut is made at the handle's position, and the
    // truncate's return value tells the caller the outcome.
    m_volume->Seek(m_handle, size);
    return m_volume->Truncate(m_handle);
}

uint64_t File::Truncate() { return m_volume ? m_volume->Truncate(m_handle) : 0; }

uint64_t File::GetModifiedTime() { return m_volume && m_handle != 0 ? m_volume->GetModifiedTime(m_handle) : 0; }

bool File::Open(const SharedPointer<Volume>& volume, const std::string& path, int32_t access) {
    if (!volume) return false;
    // A null volume has already returned, so in that case the file held before stays open.
    Close();
    m_volume = volume;
    m_handle = m_volume->Open(path, access, 1);
    return m_handle != 0;
}

bool File::Attach(const SharedPointer<Volume>& volume, Volume::Handle handle) {
    if (!volume) return false;
    Close();
    m_volume = volume;
    // From here on this object owns the handle, and Close returns it to the volume; the caller
    // must not close it as well.
    m_handle = handle;
    return m_handle != 0;
}

void File::Close() {
    if (m_volume && m_handle != 0) m_volume->Close(m_handle);
    m_volume.reset();
    m_handle = 0;
}

bool File::SetUserValue1(uint32_t value) { return m_volume && m_handle != 0 && m_volume->SetUserValue1(m_handle, value); }

bool File::SetUserValue2(uint32_t value) { return m_volume && m_handle != 0 && m_volume->SetUserValue2(m_handle, value); }
