// Mounts the fuzzer's bytes as a package and runs a fixed script over the
// package volume: every element read whole, writes, a seek far past the end,
// truncates and deletes, then the dismount that writes the package back. The
// package lies on an in-memory volume. Whatever the bytes, the mount fails
// or the volume stays inside the package; and a package it wrote must mount
// again with every element readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/VolumeWAD.h"
#include "Core/Common/FileLayer/Volumes/tests/MemoryVolume.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    FileSystem fs;
    SharedPointer<MemoryVolume> host(new MemoryVolume());
    host->files["p.wad"].assign(data, data + size);
    fs.Mount(host, 0, "", true);

    SharedPointer<VolumeWAD> volume(new VolumeWAD("p.wad", "-u *.raw"));
    if (!fs.Mount(volume, 1, "pak/", true)) return 0;

    Volume::PathSet files;
    volume->FindFiles(files, "", "*", true);
    // Damaged compressed data may fail to inflate; reading must stay safe.
    const bool readable = voltest::ReadEveryFile(*volume, files);

    const std::string bytes(3000, 'w');
    Volume::Handle handle = volume->Open("new/f.raw", 1, 0);
    if (handle != 0) {
        volume->Write(handle, bytes.data(), 3000);
        volume->Seek(handle, 0xFFFFFF00u);
        volume->Write(handle, bytes.data(), 10);
        volume->Truncate(handle);
        volume->Seek(handle, 5000);
        volume->Truncate(handle);
        volume->Close(handle);
    }
    if (!files.empty()) {
        const std::string first = files.begin()->substr(4);
        handle = volume->Open(first, 1, 0);
        if (handle != 0) {
            volume->Seek(handle, 10);
            volume->Write(handle, bytes.data(), 20);
            const Volume::Handle copy = volume->Duplicate(handle);
            char buffer[64];
            volume->Read(copy, buffer, sizeof(buffer));
            volume->Close(copy);
            volume->Close(handle);
        }
        volume->Delete(first.substr(0, 1), false);
    }
    // A package whose elements don't all load can't be written back.
    if (!fs.Dismount(volume.get())) {
        if (readable) std::abort();
        return 0;
    }

    SharedPointer<VolumeWAD> again(new VolumeWAD("p.wad", ""));
    if (!fs.Mount(again, 1, "pak/", false)) std::abort();
    files.clear();
    again->FindFiles(files, "", "*", true);
    if (!voltest::ReadEveryFile(*again, files)) std::abort();
    return 0;
}
