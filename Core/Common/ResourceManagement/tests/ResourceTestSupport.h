#pragma once
// A data folder for resource tests: packages written as a package writer
// writes them, loose files, and a manager initialised on that folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Testing/Support/TempDir.h"

namespace restest {

class DataFolder {
public:
    // "<folder>/<name>.wad" with these elements; returns its path.
    std::string Package(const std::string& name, const std::vector<wadtest::ElementSpec>& elements,
                        std::vector<wadtest::WrittenElement>* written = nullptr) const {
        return m_dir.Write(name + ".wad", wadtest::AsText(wadtest::WritePackage(1, 0, elements, 3, written)));
    }
    // A loose file below the folder (its folders are made).
    std::string Loose(const std::string& path, const std::string& contents) const {
        return m_dir.Write(path, contents);
    }
    // The folder with a final '/'.
    std::string Path() const { return m_dir.Path() + "/"; }
    const qvtest::TempDir& Dir() const { return m_dir; }

private:
    qvtest::TempDir m_dir;
};

// Sets a file's write time, in seconds since 1970.
inline void SetWriteTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::string Text(const ResourceBuffer& buffer, uint32_t size) {
    return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

}  // namespace restest
