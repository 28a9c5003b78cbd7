#pragma once
// A fresh folder below the system's temporary folder, removed with everything
// in it when the object ends. Tests use one per fixture so that no two tests
// (or two parallel ctest runs) share files. A folder still alive when the
// process calls exit() (a death test's child) is removed then.

#include <string>

namespace qvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path of the folder, without a trailing '/'.
    const std::string& Path() const { return m_path; }

    // Path of a name inside the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // Writes (replacing) a file inside the folder; returns its path.
    std::string Write(const std::string& name, const std::string& contents) const;

    // Reads a whole file inside the folder; empty when it can't be read.
    std::string Read(const std::string& name) const;
    // The same into `contents`, false (`contents` empty) when the file is
    // missing or can't be read: a missing file told from an empty one.
    bool Read(const std::string& name, std::string* contents) const;

private:
    std::string m_path;
};

}  // namespace qvtest
