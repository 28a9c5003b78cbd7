/*
 * Splits a path text into folder, name and extension by looking only at its separators and dots.
 * The constructors that take a text go through Set(), and its null check turns a null pointer into
 * an empty path.
 */
#include "Core/Common/Utility/FilePath.h"

#include <cstring>

FilePath::FilePath() = default;

FilePath::FilePath(const FilePath& other) = default;

FilePath& FilePath::operator=(const FilePath& other) = default;

FilePath::FilePath(const char* path) { Set(path); }

FilePath::FilePath(const std::string& path) { Set(path); }

void FilePath::Set(const char* path) { Set(std::string(path != nullptr ? path : "")); }

void FilePath::Set(const std::string& path) {
    // Walk backwards: the first separator met ends the file name, and the
    // first dot met before it starts the extension.
    size_t dot = std::string::npos;
    size_t separator = std::string::npos;
    // The index is unsigned, so it is compared before it is decremented; an empty path skips the
    // loop.
    for (size_t i = path.size(); i-- > 0;) {
        const char c = path[i];
        if (c == '/' || c == '\\') {
            separator = i;
            break;
        }
        if (c == '.' && dot == std::string::npos) {
            dot = i;
        }
    }

    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    m_directory = separator == std::string::npos ? std::string("./") : path.substr(0, nameStart);
    if (dot == std::string::npos) {
        m_name = path.substr(nameStart);
        m_extension.clear();
    } else {
        // Only the last dot counts: "a/b.tar.gz" gives the folder "a/", the name "b.tar" and the
        // extension ".gz".
        m_name = path.substr(nameStart, dot - nameStart);
        m_extension = path.substr(dot);
    }
}

void FilePath::SetDirectory(const std::string& directory) {
    m_directory = directory;
    if (!m_directory.empty() && m_directory.back() != '/') {
        m_directory += '/';
    }
}

void FilePath::SetFileName(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    // A dot in first place does not split, so ".profile" stays whole as the name.
    if (dot == std::string::npos || dot == 0) {
        m_name = fileName;
        m_extension.clear();
    } else {
        m_name = fileName.substr(0, dot);
        m_extension = fileName.substr(dot);
    }
}
