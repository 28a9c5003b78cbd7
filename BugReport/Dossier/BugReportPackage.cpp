// CreateBugReport: the files a report's patterns name, the newest crash dump
// of each pattern when it belongs to the revision, and a build log of this
// work, gathered into one package.
//
// Listing order is made byte-wise by name, so that "the first listed" among
// dumps of equal time is the same on every file system. The find rule
// matches letters without case; the ".dmp" test after it is exact, so
// "X.DMP" enters the package as a plain file.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BugReport/Dossier/DossierExports.h"
#include "BugReport/Dossier/WadConstruct.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"

namespace {

constexpr char kBuildLogName[] = "CreateBugReportLog.txt";

// The build log keeps CR LF line ends: the report server reads these bytes.
class BuildLog {
public:
    explicit BuildLog(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {}
    ~BuildLog() { Close(); }
    BuildLog(const BuildLog&) = delete;
    BuildLog& operator=(const BuildLog&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    // `format` holds one "%s" and ends in "\n".
    void Line(const char* format, const std::string& text) {
        if (m_file == nullptr) return;
        std::string line(format);
        line.replace(line.find("%s"), 2, text);
        line.insert(line.size() - 1, "\r");
        std::fwrite(line.data(), 1, line.size(), m_file);
    }
    void Close() {
        if (m_file != nullptr) std::fclose(m_file);
        m_file = nullptr;
    }

private:
    std::FILE* m_file;
};

std::string WithSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The path's part after its last '/' or '\'.
std::string OwnName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDump(const std::string& path) {
    return path.size() >= 5 && path.compare(path.size() - 4, 4, ".dmp") == 0;
}

}  // namespace

bool CreateBugReport(const std::string& packageName, const std::vector<std::string>& patterns,
                     const std::vector<std::string>& elementNames, const std::string& revision,
                     const std::string& baseFolder) {
    const std::string logPath = WithSlashes(baseFolder + kBuildLogName);
    BuildLog log(logPath);
    log.Line("Revision: '%s'\n", revision);
    log.Line("Base Dir: '%s'\n", baseFolder);

    WadConstruct package("", "", false);
    for (size_t i = 0; i < patterns.size(); ++i) {
        const std::string& given = i < elementNames.size() ? elementNames[i] : std::string();
        auto nameOf = [&given](const std::string& path) { return given.empty() ? OwnName(path) : given; };

        DirectoryListing listing(patterns[i].c_str(), true, true);
        std::sort(listing.files.begin(), listing.files.end(),
                  [](const DirectoryListing::FileEntry& a, const DirectoryListing::FileEntry& b) {
                      return a.name < b.name;
                  });
        std::string bestPath;
        uint64_t bestTime = 0;
        for (const DirectoryListing::FileEntry& entry : listing.files) {
            if (IsDump(entry.name)) {
                if (entry.writeTime > bestTime) {
                    bestPath = entry.name;
                    bestTime = entry.writeTime;
                }
            } else {
                package.Import(entry.name, nameOf(entry.name), true);
            }
        }
        if (bestPath.empty()) continue;
        if (bestPath.find(revision) != std::string::npos) {
            log.Line("Adding DMP File %s\n", bestPath);
            if (!package.Import(bestPath, nameOf(bestPath), true)) log.Line("Failed to import %s\n", bestPath);
        } else {
            log.Line("DMP File %s doesn't match revision, not including in report\n", bestPath);
        }
    }
    if (log.IsOpen()) {
        log.Close();
        package.Import(logPath, kBuildLogName, true);
    }
    package.SetPackagePath(packageName);
    return package.Save();
}
