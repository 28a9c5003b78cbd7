// Mounts the fuzzer's bytes as a sector archive and runs a fixed script of
// reads, writes, seeks, truncates, deletes and renames over it. The archive
// lies on an in-memory volume. Whatever the bytes, the mount fails or the
// volume stays inside its tables; and an archive that mounted must, after
// the script and the dismount, mount again with every file readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/VolumeDSA.h"
#include "Core/Common/FileLayer/Volumes/tests/MemoryVolume.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    FileSystem fs;
    SharedPointer<MemoryVolume> host(new MemoryVolume());
    host->files["a.dsa"].assign(data, data + size);
    fs.Mount(host, 0, "", true);

    SharedPointer<VolumeDSA> volume(new VolumeDSA("a.dsa"));
    if (!fs.Mount(volume, 1, "arc/", true)) return 0;

    Volume::PathSet files;
    volume->FindFiles(files, "", "*", true);
    if (!voltest::ReadEveryFile(*volume, files)) std::abort();

    const std::string bytes(3000, 'w');
    Volume::Handle handle = volume->Open("new/f", 1, 0);
    if (handle != 0) {
        volume->Write(handle, bytes.data(), 3000);
        volume->Seek(handle, 7000);
        volume->Write(handle, bytes.data(), 100);
        volume->Seek(handle, 2500);
        volume->Truncate(handle);
        volume->Close(handle);
    }
    if (!files.empty()) {
        const std::string first = files.begin()->substr(4);
        handle = volume->Open(first, 2, 0);
        if (handle != 0) {
            volume->Seek(handle, 1000);
            volume->Write(handle, bytes.data(), 10);
            volume->SetUserValue1(handle, 7);
            const Volume::Handle copy = volume->Duplicate(handle);
            volume->Read(copy, const_cast<char*>(bytes.data()), 100);
            volume->Close(copy);
            volume->Close(handle);
        }
        volume->Rename(first, "renamed");
        volume->Delete(std::string(1, first[0]), false);
    }
    volume->Delete("new/", false);
    if (!fs.Dismount(volume.get())) std::abort();

    // What the volume wrote is a sound archive.
    SharedPointer<VolumeDSA> again(new VolumeDSA("a.dsa"));
    if (!fs.Mount(again, 1, "arc/", false)) std::abort();
    files.clear();
    again->FindFiles(files, "", "*", true);
    if (!voltest::ReadEveryFile(*again, files)) std::abort();
    return 0;
}
