#pragma once
// The mount table: the object file FileSystem::Start reads, one MountTable
// holding a MountRecord per volume to mount (kind, location relative to the
// file system's root, priority, mount path, writable flag).
//
// Both are reflected classes, saved and loaded by the object model's
// serialisers under the names "class MountRecord" and "class MountTable";
// the kind is the enumeration "enum MountRecord::VolumeTypes", which streams
// as 4 bytes or, when the stream asks for names, as "DISK", "DSA" or "WAD".
// Their property lists are built on first use (FileSystem::Start asks for
// MountTable's before it loads, which builds MountRecord's too).

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Reflect.h"

class MountRecord : public PropertyClass {
    QV_REFLECTED_CLASS(MountRecord);

    // 0, the default, is no valid kind.
    enum VolumeTypes : int32_t {
        VT_None = 0,
        VT_Disk = 1,  // "DISK": a folder (VolumeDisk)
        VT_DSA = 2,   // "DSA": a sector archive (VolumeDSA)
        VT_WAD = 3,   // "WAD": a package (VolumeWAD)
    };

    VolumeTypes m_nVolumeType = VT_None;
    std::string m_sOption;
    int m_nPriority = 0;
    std::string m_sMount;
    bool m_bWritable = false;
};
QV_DECLARE_TYPE_NAME(MountRecord, "class MountRecord");
QV_DECLARE_TYPE_NAME(MountRecord::VolumeTypes, "enum MountRecord::VolumeTypes");

class MountTable : public PropertyClass {
    QV_REFLECTED_CLASS(MountTable);

    std::vector<SharedPointer<MountRecord>> m_Mounts;
};
QV_DECLARE_TYPE_NAME(MountTable, "class MountTable");
