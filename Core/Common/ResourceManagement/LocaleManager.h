#pragma once
// LocaleManager: maps packages to their localized twins.
//
// The twin of a package is "Locale_<locale>-<package>" (for en-US and Root:
// "Locale_en-US-Root"), with a loose-file folder of its own: "Locale_en-US/"
// for Root, "Locale_en/US/ZoneData/Town/Market/" for Town-Market (every '-'
// of the folder becomes '/', the locale's own included). A twin either
// replaces its package fully or only overrides some of its files.
//
// Initialize maps "Root", then every package that "Overrides.xml" (read from
// the root packages, the localized root first) lists. Names are looked up by
// their CRC-32, so they compare case-sensitively.
//
// Both classes are reflected: "Overrides.xml" is a LocaleManager object
// ("class LocaleManager") whose m_localeMappingList holds one LocaleMapping
// ("class LocaleMapping") per localized package, in XML object text or in the
// "BINd" binary form.
//
// Threads: the resource manager makes one in SetLocale and holds it through
// SharedPointer; after Initialize the maps never change, so lookups may run
// on any thread.

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "Core/Common/ObjectProperty/Reflect.h"

class LocaleMapping : public PropertyClass {
    QV_REFLECTED_CLASS(LocaleMapping);

    std::string m_wadFile;           // a package name without extension
    bool m_fullReplacement = false;  // the twin replaces the package entirely
};
QV_DECLARE_TYPE_NAME(LocaleMapping, "class LocaleMapping");

class LocaleManager : public PropertyClass {
    QV_REFLECTED_CLASS(LocaleManager);

    // Once; later calls do nothing. "" means "en-US".
    void Initialize(const std::string& locale);
    std::string GetLocale() const { return m_locale; }
    bool IsInitialized() const { return m_initialized; }

    // Records a package's twin and its folder under the prefix
    // "Locale_<locale>".
    void AddMapping(const std::string& package, const std::string& prefix);
    // Replaces `name` with its twin; false (name unchanged) without one.
    bool GetLocalizedWad(std::string& name, bool& fullReplacement) const;
    // The folder of a twin; false without one.
    bool GetLocalizedFolder(const std::string& localizedName, std::string& folder) const;
    // Removes the first "Locale_<locale>-" from the name; false when absent.
    bool StripLocalePrefix(std::string& name) const;

    std::list<LocaleMapping> m_localeMappingList;

private:
    // Fills the mapping list from "Overrides.xml" (root packages only, the
    // localized root first) and maps the packages it lists.
    void LoadOverrides(const std::string& prefix);

    std::string m_locale;
    std::unordered_map<uint32_t, std::string> m_wadMap;     // CRC-32 of a package -> its twin
    std::unordered_map<uint32_t, std::string> m_folderMap;  // CRC-32 of a twin -> its folder
    std::set<uint32_t> m_fullReplacements;                 // CRC-32 of packages
    bool m_initialized = false;
};
QV_DECLARE_TYPE_NAME(LocaleManager, "class LocaleManager");
