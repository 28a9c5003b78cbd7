/*
 * Fills and queries the tables that lead from a package to its localized twin and from the twin to
 * its folder. Initialize maps Root first and then asks the resource manager for the override list,
 * and that request already uses the Root mapping. Lookups go in two steps: GetLocalizedWad turns a
 * package name into the twin's name, which GetLocalizedFolder then takes as its key.
 */
#include "Core/Common/ResourceManagement/LocaleManager.h"

#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Entries and lookups must both go through this function, or their keys would not match.
uint32_t NameCrc(const std::string& name) { return Crc32UpdateString(name.c_str(), 0); }

}  // namespace

QV_REFLECT_BEGIN(LocaleMapping, PropertyClass)
    QV_PROPERTY(m_wadFile);
    QV_PROPERTY(m_fullReplacement);
QV_REFLECT_END()

QV_REFLECT_BEGIN(LocaleManager, PropertyClass)
    QV_PROPERTY(m_localeMappingList);
QV_REFLECT_END()

void LocaleManager::Initialize(const std::string& locale) {
    if (m_initialized) return;
    QV_LOG(LL_DebugMed, "CORE_SEER", "LocaleManager::Initialize", "LocaleManager::Initialize");
    m_locale = locale.empty() ? "en-US" : locale;
    const std::string prefix = "Locale_" + m_locale;
    // Has to precede LoadOverrides, during which the manager looks up the twin of Root.
    AddMapping("Root", prefix);
    LoadOverrides(prefix);
    m_initialized = true;
}

void LocaleManager::LoadOverrides(const std::string& prefix) {
    ResourceManager* manager = ResourceManager::Instance();
    // Without a manager, Root stays the one mapped package and Initialize still completes.
    if (manager == nullptr) return;
    // The manager asks this object for the localized root while it loads, so
    // the object must be reachable through a pointer that does not own it.
    SharedPointer<PropertyClass> self(this, DoNotDelete());
    if (!manager->RequestAssetInPlace("Overrides.xml", self, ResourceManager::kSearchRootOnly)) return;
    for (const LocaleMapping& mapping : m_localeMappingList) {
        AddMapping(mapping.m_wadFile, prefix);
        if (mapping.m_fullReplacement) m_fullReplacements.insert(NameCrc(mapping.m_wadFile));
    }
}

void LocaleManager::AddMapping(const std::string& package, const std::string& prefix) {
    const std::string localized = prefix + "-" + package;
    m_wadMap[NameCrc(package)] = localized;
    std::string folder = prefix;
    if (package != "Root") {
        folder += "/ZoneData/" + package;
        for (char& c : folder) {
            // Only the folder loses its hyphens; `localized` keeps them, as it also names the
            // package file.
            if (c == '-') c = '/';
        }
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    // Keyed by the twin's name, not the package's, so asking for the folder of "Root" itself finds
    // nothing.
    m_folderMap[NameCrc(localized)] = folder;
}

bool LocaleManager::GetLocalizedWad(std::string& name, bool& fullReplacement) const {
    if (m_wadMap.empty() || name.empty()) return false;
    const uint32_t crc = NameCrc(name);
    auto found = m_wadMap.find(crc);
    if (found == m_wadMap.end()) return false;
    fullReplacement = m_fullReplacements.count(crc) != 0;
    // Overwritten last, after the hash of the old name has served both lookups. On the false paths
    // above, both arguments keep their values.
    name = found->second;
    return true;
}

bool LocaleManager::GetLocalizedFolder(const std::string& localizedName, std::string& folder) const {
    if (m_folderMap.empty() || localizedName.empty()) return false;
    auto found = m_folderMap.find(NameCrc(localizedName));
    if (found == m_folderMap.end()) return false;
    folder = found->second;
    return true;
}

bool LocaleManager::StripLocalePrefix(std::string& name) const {
    const std::string prefix = "Locale_" + m_locale + "-";
    // Matches anywhere in the name: with en-US, "x/Locale_en-US-Root" becomes "x/Root".
    const size_t at = name.find(prefix);
    if (at == std::string::npos) return false;
    name.erase(at, prefix.size());
    return true;
}
