#pragma once
// The system calls of VolumeDisk that FileDisk does not offer.

namespace volumedisk_platform {

// True when the path itself is a symbolic link (not followed).
bool IsSymbolicLink(const char* path);

}  // namespace volumedisk_platform
