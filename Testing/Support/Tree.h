#pragma once
// A folder's tree with its contents, for tests that compare what is on disk
// before and after a step: every entry below the folder by its path relative
// to it, a file with its bytes (a large one by its size and a hash of them,
// so that a failure prints short), a link with the text it holds. Links are
// never followed, so a tree shows where a link stands, not what it names.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Testing/Support/Lines.h"

namespace qvtest {

using Tree = std::map<std::string, std::string>;

// A file's bytes as a tree shows them: whole up to 200 bytes, else their
// count and their hash.
inline std::string TreeFileText(const std::string& bytes) {
    if (bytes.size() <= 200) return "file:" + bytes;
    const size_t hash = std::hash<std::string>{}(bytes);
    return "file of " + std::to_string(bytes.size()) + " bytes, hash " + std::to_string(hash);
}

// Relative path -> "folder", the file's text above, "link:" and the link's
// text, or "other". Empty when the folder can't be read.
inline Tree TreeOf(const std::string& folder) {
    namespace fs = std::filesystem;
    Tree tree;
    std::error_code error;
    const fs::recursive_directory_iterator end;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string name = path.lexically_relative(folder).generic_string();
        std::error_code entryError;
        const fs::file_status status = it->symlink_status(entryError);
        if (fs::is_symlink(status)) {
            tree[name] = "link:" + fs::read_symlink(path, entryError).string();
        } else if (fs::is_directory(status)) {
            tree[name] = "folder";
        } else if (fs::is_regular_file(status)) {
            tree[name] = TreeFileText(ReadAll(path.string()));
        } else {
            tree[name] = "other";
        }
    }
    return tree;
}

// The tree without the entries at or below each of `parts` (relative paths).
inline Tree TreeWithout(Tree tree, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        for (auto it = tree.begin(); it != tree.end();) {
            const std::string& name = it->first;
            const bool below = name == part || name.compare(0, part.size() + 1, part + "/") == 0;
            it = below ? tree.erase(it) : std::next(it);
        }
    }
    return tree;
}

}  // namespace qvtest
