/*
 * Answers whether a path is itself a symbolic link through lstat, first dropping trailing slashes,
 * which would make lstat follow the link.
 */
#include "Core/Common/FileLayer/Volumes/VolumeDiskPlatform.h"

#include <string>

#include <sys/stat.h>

namespace volumedisk_platform {

bool IsSymbolicLink(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    struct stat status {};
    return lstat(native.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace volumedisk_platform
