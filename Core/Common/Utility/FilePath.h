#pragma once
// FilePath: a path split into its folder, its name and its extension.
//
// The folder keeps the separator that ends it ('/' or '\\', as found in the
// path) and is "./" when the path has none; the extension keeps its leading
// '.'. Set() splits a whole path, SetFileName() only a file name; the two
// differ on a leading dot (".profile" is an extension for Set(), a name for
// SetFileName()). A FilePath is a plain value: copy it freely, use one object
// from one thread at a time. Nothing here touches the disk.

#include <string>

class FilePath {
public:
    FilePath();
    FilePath(const FilePath& other);
    FilePath& operator=(const FilePath& other);
    FilePath(const char* path);         // NOLINT: converts like a string
    FilePath(const std::string& path);  // NOLINT: converts like a string

    // Splits a whole path; a null path counts as empty.
    void Set(const char* path);
    void Set(const std::string& path);

    // Assigns the folder; a non-empty text that does not end in '/' gets one.
    void SetDirectory(const std::string& directory);
    // Splits a file name (no folder) into name and extension.
    void SetFileName(const std::string& fileName);
    void SetName(const std::string& name) { m_name = name; }
    void SetExtension(const std::string& extension) { m_extension = extension; }

    const std::string& GetDirectory() const { return m_directory; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetExtension() const { return m_extension; }
    // Name and extension together.
    std::string GetFileName() const { return m_name + m_extension; }
    // Folder, name and extension together.
    std::string GetPath() const { return m_directory + m_name + m_extension; }

private:
    std::string m_directory{"./"};
    std::string m_name;
    std::string m_extension;
};
