// The resource search of ResourceManager: resources matching a file-name
// pattern over the packages of a location and their loose files.

#include <map>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/FilePath.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"

// Packages are searched from the most specific to the most general: zone, then world, then shared,
// then Root. The first step that fails ends the search with false, and what earlier steps added
// stays in results, which is not cleared here.
bool ResourceManager::Search(const std::string& world, const std::string& zone, const std::string& folder,
                             const std::string& pattern, bool recursive, int32_t searchType,
                             ResourceSearchResults& results) {
    if (searchType == kSearchRootOnly || searchType == kSearchRootFirst) {
        if (!SearchWad("Root", folder, pattern, recursive, results)) return false;
        if (searchType == kSearchRootOnly) return true;
    }
    if (searchType == kSearchCsrOnly) return SearchWad("CSR", folder, pattern, recursive, results);
    if (!world.empty()) {
        // An empty zone skips just this package; the world package below is still searched.
        if (!zone.empty() && !SearchWad(MakeWadName(world, zone), folder, pattern, recursive, results)) return false;
        // A folder starting with '|' carries its own location. It is split only while results is
        // empty, and entries the caller passed in count too. Parts Town, Market and Data lead to
        // package "Town-Market" and folder "Data".
        if (results.empty() && !folder.empty() && folder[0] == '|') {
            std::vector<std::string> parts;
            if (!SplitResourceLocation(folder, parts)) return false;
            if (!SearchWad(parts[0] + "-" + parts[1], parts[2], pattern, recursive, results)) return false;
        }
        if (!SearchWad(world + "-WorldData", folder, pattern, recursive, results)) return false;
        if (searchType == kSearchWorldOnly) return true;
    }
    if (!SearchWad("_Shared-WorldData", folder, pattern, recursive, results)) return false;
    return SearchWad("Root", folder, pattern, recursive, results);
}

// The last parameters stand in another order than in Search. Since bool and int32_t convert to
// each other silently, a call with the two swapped would still compile.
bool ResourceManager::SearchCurrentZone(ResourceSearchResults& results, const std::string& folder,
                                        const std::string& pattern, int32_t searchType, bool recursive) {
    return Search(m_world, m_zone, folder, pattern, recursive, searchType, results);
}

// A package with a localized twin is searched twin first. The set filled by that pass holds back
// the same names in the plain package, so the localized entry is the one reported. A twin that
// cannot be opened fails the search before the plain package is tried.
bool ResourceManager::SearchWad(const std::string& package, const std::string& folder, const std::string& pattern,
                                bool recursive, ResourceSearchResults& results) {
    bool failed = false;
    // The lookup gets a copy because it may rewrite the name; the plain name is needed again for
    // the second pass.
    std::string localized = package;
    bool full = false;
    if (IsLocalizedWad(localized, full)) {
        SharedPointer<WadFile> twin = OpenWad(localized, failed, false);
        if (!twin) return false;
        // A full replacement stands alone: the plain package is not opened, so there is nothing to
        // exclude.
        if (full) return SearchPackage(twin, results, folder, pattern, recursive, SharedPointer<SearchExclusionSet>());
        SharedPointer<SearchExclusionSet> exclusions(new SearchExclusionSet);
        if (!SearchPackage(twin, results, folder, pattern, recursive, exclusions)) return false;
        // With no localized match there is nothing to hold back, and a null set spares the second
        // pass its lookups and inserts.
        if (exclusions->empty()) exclusions.reset();
        SharedPointer<WadFile> wad = OpenWad(package, failed, false);
        return wad && SearchPackage(wad, results, folder, pattern, recursive, exclusions);
    }
    SharedPointer<WadFile> wad = OpenWad(package, failed, false);
    return wad && SearchPackage(wad, results, folder, pattern, recursive, SharedPointer<SearchExclusionSet>());
}

// The path parts are joined without separators, so folder must be empty or end in '/'.
// SearchPackage sees to that for the first call and the recursion for deeper ones.
void ResourceManager::SearchLooseFiles(const std::string& packageFolder, const std::string& prefix,
                                       const std::string& folder, const std::string& pattern, bool recursive,
                                       ResourceSearchResults& results, SearchExclusionSet* exclusions) {
    DirectoryListing files((packageFolder + folder + pattern).c_str(), false, false);
    for (const DirectoryListing::FileEntry& file : files.files) {
        const std::string name = folder + file.name;
        if (exclusions != nullptr && exclusions->count(name) != 0) continue;
        results.emplace(prefix + name, file.writeTime);
        if (exclusions != nullptr) exclusions->insert(name);
    }
    if (!recursive) return;
    DirectoryListing folders;
    // Subfolders are listed with "*.*" rather than the pattern, so a search for "*.xml" also
    // enters folders whose own names do not match it.
    folders.List((packageFolder + folder + "*.*").c_str(), false, false, true);
    for (const std::string& sub : folders.folders) {
        // Names starting with a dot include "." and "..", which would send the recursion back into
        // the same folder or out of it.
        if (sub.empty() || sub[0] == '.') continue;
        SearchLooseFiles(packageFolder, prefix, folder + sub + "/", pattern, recursive, results, exclusions);
    }
}

// Returns false for a null package only; finding no match is still a success.
bool ResourceManager::SearchPackage(const SharedPointer<WadFile>& package, ResourceSearchResults& results,
                                    const std::string& folder, const std::string& pattern, bool recursive,
                                    const SharedPointer<SearchExclusionSet>& exclusions) {
    if (!package) return false;
    std::string prefix;
    GetResourceLocation(package, prefix);
    std::string inFolder = folder;
    for (char& c : inFolder) {
        if (c == '\\') c = '/';
    }
    // The closing slash keeps folder "Data" from also matching "Database/a.xml". An empty folder
    // stays empty and matches every element.
    if (!inFolder.empty() && inFolder.back() != '/') inFolder += '/';

    // Loose files go first, so that with a set their names are already in it when the packed
    // elements are tested, and the loose file wins.
    SearchLooseFiles(package->GetFolder(), prefix, inFolder, pattern, recursive, results, exclusions.get());

    std::map<std::string, SharedPointer<WadElement>> elements;
    package->GetElements(elements);
    // Packed elements all report the package's load time, whereas loose files report their own
    // write time.
    const uint64_t loadTime = package->GetLoadTime();
    for (const auto& element : elements) {
        const std::string& name = element.first;
        if (name.compare(0, inFolder.size(), inFolder) != 0) continue;
        std::string candidate = name.substr(inFolder.size());
        // The pattern is tested against the bare file name. With folder "a/", element "a/b/c.xml"
        // leaves "b/c.xml", which a flat search skips and a recursive one cuts to "c.xml".
        const size_t slash = candidate.rfind('/');
        if (slash != std::string::npos) {
            if (!recursive) continue;
            candidate = candidate.substr(slash + 1);
        }
        if (!FileDisk::MatchFileName(pattern.c_str(), candidate.c_str())) continue;
        if (exclusions && exclusions->count(name) != 0) continue;
        results.emplace(prefix + name, loadTime);
        if (exclusions) exclusions->insert(name);
    }
    return true;
}

// Turns "Town-Market-East" into "|Town|Market/East|": the first dash parts world from the rest,
// later ones become slashes. A name without a dash, such as "Root", gives an empty location.
void ResourceManager::GetResourceLocation(const SharedPointer<WadFile>& package, std::string& location) {
    location.clear();
    if (!package) return;
    std::string name = FilePath(package->GetPath()).GetName();
    // Without the locale prefix, a localized package reports the same location as its plain twin.
    if (m_localeManager) m_localeManager->StripLocalePrefix(name);
    const size_t first = name.find('-');
    if (first == std::string::npos) return;
    name[first] = '|';
    for (size_t i = first + 1; i < name.size(); ++i) {
        if (name[i] == '-') name[i] = '/';
    }
    location = "|" + name + "|";
}
