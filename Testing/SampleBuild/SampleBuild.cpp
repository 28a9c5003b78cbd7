// The sample game build generator.

#include "Testing/SampleBuild/SampleBuild.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/QVHttpFileSession.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace samplebuild {

namespace {

// Returns false so that callers can set the message and leave in one statement; a null error drops
// the message.
bool Fail(std::string* error, const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
}

// Counts the listed changes that have happened by the given build: changes 3 and 5 give generation
// 0 at build 2, 1 at build 4 and 2 from build 5 on. The order of the list does not matter, and a
// number listed twice counts twice.
uint32_t Generation(const std::vector<uint32_t>& changes, uint32_t build) {
    return static_cast<uint32_t>(std::count_if(changes.begin(), changes.end(), [&](uint32_t c) { return c <= build; }));
}

// Bytes from a small alphabet, so that compressed elements shrink.
std::string Content(uint32_t seed, uint32_t generation, uint32_t size) {
    // Seed and generation both enter the starting state, so a new generation changes the content
    // throughout, while equal arguments give the same bytes on every run. That lets a server tree
    // and an install made separately agree byte for byte.
    uint64_t state = (static_cast<uint64_t>(seed) << 32) ^ (generation * 0x9E3779B97F4A7C15ull) ^ 0x5851F42D4C957F2Dull;
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Four bits of each mixed value choose a letter from 'a' to 'p', so a byte carries about
        // half its width in information and deflate has something to gain.
        bytes[i] = static_cast<char>('a' + (z & 15));
    }
    return bytes;
}

bool ParseNumber(const std::string& text, uint32_t& value) {
    // Nine digits at most keeps the value under 1000000000, which fits 32 bits and cannot make
    // stoul throw. Signs, blanks and empty text are refused, and value is left untouched on
    // failure.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

bool ParseList(const std::string& text, std::vector<uint32_t>& values) {
    std::stringstream parts(text);
    std::string part;
    // "3,5" gives two values. An empty part as in "3,,5" fails in ParseNumber, but a trailing
    // comma passes because getline yields no part after it.
    while (std::getline(parts, part, ',')) {
        uint32_t value = 0;
        if (!ParseNumber(part, value)) return false;
        values.push_back(value);
    }
    return !values.empty();
}

// The "key=value" options and the flag "z" behind a line's fields.
bool ParseOptions(const std::vector<std::string>& words, size_t first, std::string* tar, uint32_t& since,
                  std::vector<uint32_t>& changes, bool* compressed) {
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A null pointer means the option is not allowed on this kind of line, so the word falls
        // through to the final refusal: "z" fails on a file line and "tar=" on an element line.
        if (word == "z" && compressed != nullptr) {
            *compressed = true;
        } else if (word.rfind("tar=", 0) == 0 && tar != nullptr) {
            *tar = word.substr(4);
        } else if (word.rfind("since=", 0) == 0) {
            if (!ParseNumber(word.substr(6), since)) return false;
        } else if (word.rfind("changes=", 0) == 0) {
            // ParseList appends, so several "changes=" words on one line add up, whereas a
            // repeated "since=" or "tar=" keeps the last value.
            if (!ParseList(word.substr(8), changes)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool WriteBytes(const std::string& path, const std::string& bytes, std::string* error) {
    // Names in a description may hold folders, so the path's parents are made first.
    if (QV_OS::MakeDirectories(path.c_str(), 1) != 0) return Fail(error, "cannot create the folders of " + path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because buffered bytes may reach the disk only here and a failure
    // then shows in the stream's state. A failed open is caught by the same test.
    out.close();
    return out ? true : Fail(error, "cannot write " + path);
}

bool SaveList(const Description& description, uint32_t build, const std::vector<BuiltFile>& files,
              const std::string& folder, MessageManager* catalogue, std::string* error) {
    DMLDatabase database(description.listName);
    (*database.MakeTable("About", false)->AddRecords(1, false))["Version"].SetUInt(build);
    for (const std::string& package : description.packages) {
        // Each package gets its table even when none of its files exist yet in this build.
        DMLTable* table = database.MakeTable(package, false);
        for (const BuiltFile& file : files) {
            if (file.package != package) continue;
            DMLRecord& record = *table->AddRecords(1, false);
            record["SrcFileName"].SetString(file.srcFileName);
            record["TarFileName"].SetString(file.tarFileName);
            record["FileType"].SetUInt(file.fileType);
            record["Size"].SetUInt(static_cast<uint32_t>(file.bytes.size()));
            uint32_t headerSize = static_cast<uint32_t>(file.header.size());
            // For type 4 the HeaderSize column carries the size of the gzip copy instead of a
            // header's, matching the ".gz" file that WriteServerTree puts beside the plain one.
            if (file.fileType == 4) headerSize = static_cast<uint32_t>(file.gzip.size());
            record["HeaderSize"].SetUInt(headerSize);
            record["CompressedHeaderSize"].SetUInt(static_cast<uint32_t>(file.headerGzip.size()));
            record["CRC"].SetUInt(file.crc);
            record["HeaderCRC"].SetUInt(file.headerCrc);
        }
    }
    bool saved = false;
    const std::string root = folder + "/";
    if (description.listType == 2) {
        if (catalogue == nullptr) return Fail(error, "a binary list needs a catalogue");
        FileBinary storage(catalogue);
        storage.SetLayout(1);
        // The list is saved only if the storage opened; either failure ends in the same message
        // below.
        saved = database.OpenStorage(&storage, root, description.listName, "", "") && database.SaveStorage();
        // The storage ends with this block while the database lives on, so they are separated
        // first.
        database.DetachStorage();
    } else {
        FileXML storage;
        storage.SetLayout(1);
        saved = database.OpenStorage(&storage, root, description.listName, "", "") && database.SaveStorage();
        database.DetachStorage();
    }
    return saved ? true : Fail(error, "cannot save the latest list in " + folder);
}

}  // namespace

bool ParseDescription(const std::string& text, Description& description, std::string* error) {
    // Starts from a fresh description, so nothing from an earlier parse survives. After a failure
    // it holds the lines read up to the bad one.
    description = Description();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        // Cuts a comment that starts anywhere in the line; without a '#', find returns npos and
        // substr keeps the whole line. Lines left blank are skipped but still counted for the
        // error messages.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword == "list") {
            if (words.size() != 3 || !ParseNumber(words[1], description.listType)) {
                return Fail(error, where + "list <type> <name>");
            }
            description.listName = words[2];
        } else if (keyword == "package") {
            if (words.size() != 2) return Fail(error, where + "package <name>");
            description.packages.push_back(words[1]);
        } else if (keyword == "file") {
            if (description.packages.empty()) return Fail(error, where + "a file before any package");
            FileSpec file;
            // A file belongs to the package line most recently read above it, so the order of
            // lines carries meaning.
            file.package = description.packages.back();
            // The number has to be parsed before IsPackage is asked below, as the file's type is
            // set here.
            if (words.size() < 3 || !ParseNumber(words[1], file.fileType)) {
                return Fail(error, where + "file <type> <name> ...");
            }
            file.srcFileName = words[2];
            size_t options = 3;
            // A plain file states its size and seed, so its options begin at word 5. A package
            // gets its content from the element lines that follow, so its options begin at word 3.
            if (!file.IsPackage()) {
                if (words.size() < 5 || !ParseNumber(words[3], file.size) || !ParseNumber(words[4], file.seed)) {
                    return Fail(error, where + "file <type> <name> <size> <seed> ...");
                }
                options = 5;
            } else if (file.srcFileName.find(".wad") == std::string::npos) {
                return Fail(error, where + "a package's name holds \".wad\"");
            }
            if (!ParseOptions(words, options, &file.tarFileName, file.since, file.changes, nullptr)) {
                return Fail(error, where + "bad option");
            }
            description.files.push_back(file);
        } else if (keyword == "files") {
            // "files <count> <type> <name with {n}> <size> <seed> [options]":
            // count plain files, {n} running from 0 and the seed from <seed>.
            if (description.packages.empty()) return Fail(error, where + "a file before any package");
            FileSpec file;
            file.package = description.packages.back();
            uint32_t count = 0;
            const size_t at = words.size() >= 4 ? words[3].find("{n}") : std::string::npos;
            // The word count is tested first, which keeps the later indexing within range, and the
            // type is parsed before IsPackage looks at it.
            if (words.size() < 6 || !ParseNumber(words[1], count) || count == 0 ||
                !ParseNumber(words[2], file.fileType) || file.IsPackage() || at == std::string::npos ||
                !ParseNumber(words[4], file.size) || !ParseNumber(words[5], file.seed)) {
                return Fail(error, where + "files <count> <type> <name with {n}> <size> <seed> ...");
            }
            if (!ParseOptions(words, 6, &file.tarFileName, file.since, file.changes, nullptr)) {
                return Fail(error, where + "bad option");
            }
            // The pattern is copied because file is reused for each entry and its tarFileName is
            // overwritten in the loop.
            const std::string name = words[3];
            const std::string tar = file.tarFileName;
            const uint32_t seed = file.seed;
            for (uint32_t n = 0; n < count; ++n) {
                const std::string number = std::to_string(n);
                // With the name "f{n}.dat", count 3 and seed 10 this gives f0.dat, f1.dat and
                // f2.dat with seeds 10, 11 and 12. Only the first "{n}" is replaced, and a tar
                // name without one is shared by all entries.
                file.srcFileName = std::string(name).replace(at, 3, number);
                const size_t tarAt = tar.find("{n}");
                file.tarFileName = tarAt == std::string::npos ? tar : std::string(tar).replace(tarAt, 3, number);
                file.seed = seed + n;
                description.files.push_back(file);
            }
        } else if (keyword == "element") {
            // Elements attach to the last file read, so they must follow their package's line
            // before another file line comes.
            if (description.files.empty() || !description.files.back().IsPackage()) {
                return Fail(error, where + "an element outside a package");
            }
            ElementSpec element;
            if (words.size() < 4 || !ParseNumber(words[2], element.size) || !ParseNumber(words[3], element.seed)) {
                return Fail(error, where + "element <name> <size> <seed> ...");
            }
            element.name = words[1];
            if (!ParseOptions(words, 4, nullptr, element.since, element.changes, &element.compressed)) {
                return Fail(error, where + "bad option");
            }
            description.files.back().elements.push_back(element);
        } else {
            return Fail(error, where + "unknown keyword " + keyword);
        }
    }
    // Checked after the last line, so the list line may stand anywhere; if there are several, the
    // last one counts.
    if (description.listType != 1 && description.listType != 2) return Fail(error, "list type 1 or 2");
    return true;
}

bool ReadDescription(const std::string& path, Description& description, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return ParseDescription(text.str(), description, error);
}

std::string FileContent(const FileSpec& file, uint32_t build) {
    const uint32_t generation = Generation(file.changes, build);
    // Each generation adds 13 bytes, so a change alters the size as well as the content: size 100
    // becomes 126 at generation 2.
    return Content(file.seed, generation, file.size + 13 * generation);
}

std::string ElementContent(const ElementSpec& element, uint32_t build) {
    const uint32_t generation = Generation(element.changes, build);
    return Content(element.seed, generation, element.size + 13 * generation);
}

std::string PackageContent(const FileSpec& file, uint32_t build, uint32_t* headerSize) {
    // The writer lays data out in the order given: byte order of the names.
    std::map<std::string, const ElementSpec*> present;
    for (const ElementSpec& element : file.elements) {
        // Elements with the same name collapse into one, and the last line whose since has been
        // reached wins. A later line can thus replace an element from a given build on.
        if (element.since <= build) present[element.name] = &element;
    }
    std::vector<wadtest::ElementSpec> specs;
    uint32_t tableEnd = WadFile::kFixedHeaderSize;
    for (const auto& [name, element] : present) {
        specs.push_back({name, ElementContent(*element, build), element->compressed});
        // Sums the size of the package's leading table: the fixed part, then for each element a
        // fixed entry plus its name and one more byte. Elements "a.txt" and "bb.txt" add two fixed
        // entries and 6 + 7 bytes. The sum has to match what WritePackage lays out, because
        // BuildFiles cuts the header off at this offset.
        tableEnd += WadElement::kEntryFixedSize + static_cast<uint32_t>(name.size()) + 1;
    }
    if (headerSize != nullptr) *headerSize = tableEnd;
    return wadtest::AsText(wadtest::WritePackage(1, 0, specs));
}

std::string Gzip(const std::string& data) {
    z_stream stream{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // wrapper instead of its own.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
    // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete and
    // no output loop is needed.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Trims the buffer to the bytes produced; total_out is read before deflateEnd releases the
    // stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Even empty input yields a gzip header and trailer, so an empty result means failure.
    return result == Z_STREAM_END ? out : std::string();
}

std::string HeaderFileName(const std::string& packageName) {
    // Taken from the patching client's own function, so the file lies under the name the client
    // derives for it.
    return QVHttpFileSession::PackageHeaderUrl(packageName);
}

std::string ListFileName(const Description& description) {
    // SaveList passes the storage only the bare list name, so this extension has to fit the
    // storage class chosen there by the same type test.
    return description.listName + (description.listType == 2 ? ".bin" : ".xml");
}

std::vector<BuiltFile> BuildFiles(const Description& description, uint32_t build) {
    std::vector<BuiltFile> built;
    for (const FileSpec& file : description.files) {
        // A file that appears in a later build is left out entirely, so it is missing from both
        // the tree and the list.
        if (file.since > build) continue;
        BuiltFile out;
        out.package = file.package;
        out.fileType = file.fileType;
        out.srcFileName = file.srcFileName;
        out.tarFileName = file.tarFileName;
        if (file.IsPackage()) {
            uint32_t headerSize = 0;
            out.bytes = PackageContent(file, build, &headerSize);
            out.header = out.bytes.substr(0, headerSize);
            out.headerGzip = Gzip(out.header);
            // Taken over the plain header, not over its gzip copy, just as the file's CRC below
            // covers the uncompressed bytes.
            out.headerCrc = Crc32Update(out.header.data(), out.header.size(), 0);
        } else {
            out.bytes = FileContent(file, build);
            if (file.fileType == 4) out.gzip = Gzip(out.bytes);
        }
        out.crc = Crc32Update(out.bytes.data(), out.bytes.size(), 0);
        built.push_back(std::move(out));
    }
    return built;
}

bool WriteServerTree(const Description& description, uint32_t build, const std::string& folder,
                     MessageManager* catalogue, std::string* error) {
    if (QV_OS::MakeDirectories(folder.c_str(), 0) != 0) return Fail(error, "cannot create " + folder);
    // The same built files feed both the disk and the list, so sizes and CRCs in the list describe
    // exactly what was written.
    const std::vector<BuiltFile> files = BuildFiles(description, build);
    for (const BuiltFile& file : files) {
        const std::string path = folder + "/" + file.srcFileName;
        if (!WriteBytes(path, file.bytes, error)) return false;
        if (file.fileType == 4 && !WriteBytes(path + ".gz", file.gzip, error)) return false;
        // Only packages have a compressed header, so for other files it is empty and no header
        // file is written.
        if (!file.headerGzip.empty() && !WriteBytes(folder + "/" + HeaderFileName(file.srcFileName), file.headerGzip, error)) {
            return false;
        }
    }
    // Saved last, so a file that fails to write stops the run before a new list can name it.
    return SaveList(description, build, files, folder, catalogue, error);
}

bool WriteInstall(const Description& description, uint32_t build, const std::string& gameFolder, std::string* error) {
    const std::string game = gameFolder + "/";
    for (const char* folder : {"PatchClient/BankA", "Bin", "PatchInfo"}) {
        if (QV_OS::MakeDirectories((game + folder).c_str(), 0) != 0) return Fail(error, "cannot create folders");
    }
    std::string packages;
    for (const std::string& package : description.packages) {
        // PatchClient is kept out of the local list; its files go to the bank folder below instead
        // of the game's root.
        if (package != "PatchClient") packages += package + "\r\n";
    }
    if (!WriteBytes(game + "LocalPackagesList.txt", packages, error)) return false;
    const std::string command = std::string("./PatchClient/BankA/") + ProgramNames::kGatehouse + " -r";
    if (!WriteBytes(game + "AppStart.dat", command, error)) return false;
    for (const BuiltFile& file : BuildFiles(description, build)) {
        // An install uses the target name where one is given, while the server tree stores files
        // under the source name. A file "a.dat" with "tar=b.dat" is served as a.dat and installed
        // as b.dat.
        const std::string target = file.tarFileName.empty() ? file.srcFileName : file.tarFileName;
        const std::string base = file.package == "PatchClient" ? game + "PatchClient/BankA/" : game;
        if (!WriteBytes(base + target, file.bytes, error)) return false;
    }
    return true;
}

bool LoadListModule(MessageManager& catalogue, const std::string& moduleFolder) {
    std::ifstream in(moduleFolder + "/ExtendedBaseMessages.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    // A file that is missing or empty leaves no bytes, so the function returns false without
    // calling the catalogue.
    return !bytes.empty() && catalogue.LoadMessageModuleFromMemory("ExtendedBaseMessages", bytes.data(), bytes.size());
}

}  // namespace samplebuild
