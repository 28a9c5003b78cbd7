#pragma once
// The resource compiler's front and back: a resource description (a small
// part of the Windows resource-script grammar, UTF-8) into resources in the
// layouts the window layer reads, and those into one C++ source.
//
// The description's statements: `#define NAME number`; `id DIALOG` and
// `id DIALOGEX` with STYLE, EXSTYLE, CAPTION, FONT, CLASS and the controls
// CONTROL, LTEXT, CTEXT, RTEXT, PUSHBUTTON, DEFPUSHBUTTON, EDITTEXT,
// AUTOCHECKBOX and ICON between BEGIN and END; STRINGTABLE; `id ICON
// "file.png"`, `id BITMAP "file.png"`, `id TYPE "file"` for a named type;
// `id VERSIONINFO`. Style expressions join names and numbers with `|`;
// `NOT x` takes bits away from the statement's default style.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvrc {

struct Resource {
    bool typeIsName = false;
    uint16_t typeId = 0;
    std::string typeName;
    bool nameIsText = false;
    uint16_t id = 0;
    std::string name;
    std::vector<uint8_t> data;
};

// Reads a file the description names (relative to the description's
// folder); false when it cannot be read.
using FileReader = std::function<bool(const std::string& path, std::vector<uint8_t>* bytes)>;

struct Compiled {
    bool ok = false;
    std::string error;  // "file:line: what", when not ok
    std::vector<Resource> resources;
    std::vector<std::string> files;  // every file the description named
};

Compiled Compile(const std::string& text, const std::string& fileName, const std::string& folder,
                 const FileReader& read);

// The C++ source that holds the resources and registers them for the
// module it is linked into.
std::string EmitSource(const std::vector<Resource>& resources);

}  // namespace qvrc
