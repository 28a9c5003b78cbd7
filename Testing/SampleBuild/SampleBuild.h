#pragma once
// SampleBuild: turns one build description into the files a patch server
// serves and into an installed game, so that download and patch tests start
// from real packages and real lists.
//
// A description names packages and their files (README.md gives the text
// form). Each file and each package element has a content seed and the
// builds at which it changes; its bytes at a build follow from the seed and
// the number of changes up to that build, so one description gives the same
// bytes every time and two builds differ exactly where it says.
//
// Server tree (WriteServerTree): every file under its SrcFileName; for
// FileType 4 also SrcFileName + ".gz"; packages (FileType 3 and 5) with
// their elements behind the entry table in ascending byte order of names,
// and the header with its table gzip-compressed as ".wad.hdr.gz" (the
// package name's ".wad" replaced); the latest list, a binary (type 2) or XML
// (type 1) database with "About".
//
// Install (WriteInstall): the game folder with "PatchClient/BankA/", "Bin/",
// "PatchInfo/", "LocalPackagesList.txt", "AppStart.dat" and the files of the
// build; the package "PatchClient" goes below "PatchClient/BankA/".
//
// Threads: none; a binary list is saved through the catalogue given, which
// must hold the service 2 module. Failure: false with a message.

#include <cstdint>
#include <string>
#include <vector>

class MessageManager;

namespace samplebuild {

struct ElementSpec {
    std::string name;
    uint32_t size = 0;
    uint32_t seed = 0;
    bool compressed = false;
    uint32_t since = 0;              // first build that holds it
    std::vector<uint32_t> changes;   // builds at which its bytes change
};

struct FileSpec {
    std::string package;
    uint32_t fileType = 0;
    std::string srcFileName;
    std::string tarFileName;         // may be empty: the list then says SrcFileName
    uint32_t size = 0;               // plain files only; packages take their elements'
    uint32_t seed = 0;
    uint32_t since = 0;
    std::vector<uint32_t> changes;
    std::vector<ElementSpec> elements;

    bool IsPackage() const { return fileType == 3 || fileType == 5; }
};

struct Description {
    uint32_t listType = 2;
    std::string listName = "LatestFileList";  // without the storage's extension
    std::vector<std::string> packages;
    std::vector<FileSpec> files;
};

// What a file of the list holds at a build.
struct BuiltFile {
    std::string package;
    uint32_t fileType = 0;
    std::string srcFileName;
    std::string tarFileName;
    std::string bytes;        // the file on disk
    std::string gzip;         // FileType 4: the ".gz" file
    std::string header;       // packages: header and entry table
    std::string headerGzip;   // packages: the ".wad.hdr.gz" file
    uint32_t crc = 0;
    uint32_t headerCrc = 0;
};

bool ParseDescription(const std::string& text, Description& description, std::string* error);
bool ReadDescription(const std::string& path, Description& description, std::string* error);

// Every file present at the build, in description order.
std::vector<BuiltFile> BuildFiles(const Description& description, uint32_t build);
// The bytes of a plain file or an element at a build.
std::string FileContent(const FileSpec& file, uint32_t build);
std::string ElementContent(const ElementSpec& element, uint32_t build);
// The package bytes at a build.
std::string PackageContent(const FileSpec& file, uint32_t build, uint32_t* headerSize);
// gzip bytes of data (no name, no time: the same every time).
std::string Gzip(const std::string& data);
// The ".wad.hdr.gz" name of a package's name.
std::string HeaderFileName(const std::string& packageName);
// The list file's name on the server: the list name and ".bin" or ".xml".
std::string ListFileName(const Description& description);

bool WriteServerTree(const Description& description, uint32_t build, const std::string& folder,
                     MessageManager* catalogue, std::string* error);
bool WriteInstall(const Description& description, uint32_t build, const std::string& gameFolder, std::string* error);

// Loads the service 2 module from its folder into the catalogue.
bool LoadListModule(MessageManager& catalogue, const std::string& moduleFolder);

}  // namespace samplebuild
