#pragma once
// ResourceManager: the process-wide access point to content.
//
// A caller names a resource by a relative path ("BaseMessages.xml",
// "data/a.xml") or by a location "|world|zone|path". The manager picks, from
// the search type and the world and zone, which WAD packages to look in and
// in which order (Load), takes the first package that has the element, or a
// loose file with the same path in that package's folder (which overrides
// the element), and hands the bytes to a loader that builds a typed asset
// (RequestAsset<T>, ResourceLoaders.h). An asset may be kept in a cache
// bounded by memory, least recently used first out.
//
// Packages: "<data folder><name>.wad", with loose files in
// "<data folder>ZoneData/<name with '-' as '/'>/" ("<data folder>" for the
// root packages). Packages stay open in the package table until a release
// drops them. Search types, source classes: see the enums below.
//
// Threads: one manager per process (Instance()). The owning thread is the
// one that called Initialize; it receives the results of the loader thread
// (PostAssetRequest) as posted events and runs their callbacks. Requests may
// come from any thread: the package table, the cache, the callbacks and the
// loads from packages each have their own lock (never nested, except that a
// load from a package opens the package under the table's lock).
//
// Ownership: assets are shared through SharedPointer; the cache keeps its
// own reference. Failure: requests answer false or null with a log entry;
// nothing throws to the caller. An exception or a fault on the loader thread
// goes through the crash filter and ends the process with exit code 3.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/ResourceManagement/ResourceLoaders.h"
#include "Core/Common/Utility/Any.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"

class LocaleManager;
class PropertyClass;
class QVThread;
template <class Payload>
class QVPayloadEvent;

// Hashes text keys with djb2, masked to 31 bits.
struct Djb2Hash {
    size_t operator()(const std::string& text) const;
};

// Where a resource lives, without loading it (GetResourceInfo).
struct ResourceInfo {
    int32_t dataOffset = 0;  // 0 for a loose file
    int32_t size = 0;
    std::string containerPath;  // the package, or the loose file
    std::string filePath;
};

// Search results: (resource location, file time in ms since 1970).
using ResourceSearchResults = std::set<std::pair<std::string, uint64_t>>;
// Names a localized package already reported (Search).
using SearchExclusionSet = std::set<std::string>;

// One cached asset.
struct ResourceCacheEntry {
    Any asset;  // SharedPointer<T> of the asset
    int32_t size = 0;
    std::string name;
    uint64_t time = 0;  // the file time the load reported
    int32_t sourceClass = 0;
    std::list<ResourceCacheEntry*>::iterator recency;
};

// One resource resolved to bytes, and where it was found.
struct LoadedResource {
    std::string world;
    std::string zone;
    std::string path;
    ResourceBuffer buffer;
    uint32_t size = 0;
    uint64_t time = 0;
    int32_t sourceClass = 0;
};

class ResourceManager;

// What the loader thread hands back for an asynchronous request.
class AssetJob;
struct AssetResult {
    Any asset;  // empty when the load failed
    SharedPointer<AssetJob> request;
    int32_t size = 0;
    uint64_t time = 0;
    int32_t sourceClass = 0;
};

// An asynchronous request: its Load runs on the loader thread and fills the
// result; the owning thread then caches the asset and calls the callbacks
// registered for the name.
class AssetJob : public SharedObject {
public:
    explicit AssetJob(std::string name) : m_name(std::move(name)) {}
    virtual ~AssetJob() = default;
    const std::string& GetName() const { return m_name; }
    virtual void Load(ResourceManager& manager, AssetResult& result) = 0;

private:
    std::string m_name;
};

// The request of an asset through a loader, at the location current when the
// job was made.
template <class Loader>
class AssetLoadJob : public AssetJob {
public:
    using Asset = typename Loader::Asset;
    AssetLoadJob(ResourceManager& manager, const std::string& name, int32_t searchType, Loader loader = Loader());
    void Load(ResourceManager& manager, AssetResult& result) override;

private:
    int32_t m_searchType;
    Loader m_loader;
    std::string m_world;
    std::string m_zone;
};

using AssetCallback = std::function<void(const AssetResult&)>;

class ResourceManager {
public:
    enum SearchType : int32_t {
        kSearchOrdinary = 0,
        kSearchRootOnly = 1,            // "Root" and nothing else
        kSearchRootFirst = 2,           // "Root", then the ordinary order
        kSearchWithRootAndEquipment = 3,  // the ordinary order, then "Root" and "Equipment-WorldData"
        kSearchCsrOnly = 4,             // "CSR" only
        kSearchCurrentLocation = 5,     // adds the packages of the current location, then "Root"
        kSearchWorldOnly = 6,           // Search: stops behind the world's packages
    };
    enum SourceClass : int32_t {
        kZonePackage = 1,
        kWorldPackage = 2,
        kSharedPackage = 3,  // "_Shared-WorldData"
        kRootPackage = 4,
        kEquipmentPackage = 5,  // "Equipment-WorldData"
        kCsrPackage = 6,
    };

    static constexpr int32_t kDefaultMaxMemoryUsage = 167772160;  // 160 MiB
    static constexpr uint32_t kDefaultSlowLoadMs = 50;

    // Sets the process-wide instance to this manager.
    explicit ResourceManager(int32_t maxMemoryUsage = kDefaultMaxMemoryUsage, uint32_t slowLoadMs = kDefaultSlowLoadMs);
    virtual ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // The manager last constructed and not yet destroyed; null when none.
    static ResourceManager* Instance();

    // ---- Life cycle ------------------------------------------------------
    // Starts the loader thread, binds the result event to the calling thread
    // (the owning thread), stores the folders, releases everything and opens
    // the root packages. A second call returns true at once.
    bool Initialize(const std::string& dataFolder, const std::string& secondFolder);
    // Stops and joins the loader thread, handles the results already posted,
    // releases everything. Nothing happens without a loader thread.
    void Shutdown();
    // Drops every package and cached asset, then opens the root packages.
    void Release();

    // ---- Virtual operations ---------------------------------------------
    // Opens "Root" (the root-available flag tells whether its table loaded),
    // the localized root, and "CSR".
    virtual bool OpenRoot();
    // The root package's file time when its table loaded; 0 when it did not.
    virtual uint64_t GetRootTimestamp();
    // Asked before an asset of this source class is cached.
    virtual bool IsAvailable(int32_t sourceClass);
    // Resolves a resource to bytes by the search order; a "|world|zone|path"
    // name replaces `world`, `zone` and `name` with its parts.
    virtual bool Load(std::string& world, std::string& zone, std::string& name, int32_t searchType,
                      ResourceBuffer& buffer, uint32_t& size, uint64_t& time, int32_t& sourceClass);
    // Load from the location `world`/`zone` into `found`, whose world, zone
    // and path then name where the resource was found.
    bool LoadAt(const std::string& world, const std::string& zone, const std::string& name, int32_t searchType,
                LoadedResource& found);
    // Adds the resources matching `pattern` in `folder` over the packages of
    // a location (and their loose files) to `results`.
    virtual bool Search(const std::string& world, const std::string& zone, const std::string& folder,
                        const std::string& pattern, bool recursive, int32_t searchType,
                        ResourceSearchResults& results);
    virtual bool SearchCurrentZone(ResourceSearchResults& results, const std::string& folder,
                                   const std::string& pattern, int32_t searchType, bool recursive);

    // ---- Location ---------------------------------------------------------
    void SetLocation(const std::string& world, const std::string& zone);
    // "world/zone" (or "world\\zone"), split at the first separator.
    void SetLocation(const std::string& location);
    void ClearLocation();
    const std::string& GetWorld() const { return m_world; }
    const std::string& GetZone() const { return m_zone; }
    int32_t GetWorldHash() const { return m_worldHash; }
    int32_t GetZoneHash() const { return m_zoneHash; }

    // ---- Requests -------------------------------------------------------
    // The cached asset of that name and type, else a new one built by the
    // loader from the resource's bytes (and cached when `cache` is set).
    template <class T>
    bool RequestAsset(const std::string& name, SharedPointer<T>& asset, int32_t searchType,
                      const ResourceLoader<T>& loader, bool cache);

    // Fills an existing reflected object from a "BINd" or XML resource,
    // without caching.
    bool RequestAssetInPlace(const std::string& name, const SharedPointer<PropertyClass>& object, int32_t searchType);

    // Reads one element or its loose file into a new buffer; false for a
    // busy package, a missing element or one its side file marks not current.
    bool LoadFromWad(const std::string& package, const std::string& path, ResourceBuffer& buffer, uint32_t& size,
                     uint64_t& time);
    // The element (or its loose file as a new element) with its data loaded.
    SharedPointer<WadElement> LoadWadElement(const std::string& package, const std::string& path, uint64_t& time);
    bool IsFile(const std::string& package, const std::string& path);
    SharedPointer<ResourceInfo> GetResourceInfo(const std::string& package, const std::string& path);

    // ---- Packages -------------------------------------------------------
    // The package of that name from the table, opened (and added) when
    // needed; `failed` tells whether its table could not be loaded. The
    // package stays in the table either way.
    SharedPointer<WadFile> OpenWad(const std::string& name, bool& failed, bool root);
    bool WadExists(const std::string& name);
    // The loose-file folder of a package, relative to the data folder.
    void GetWadFolder(const std::string& name, bool root, std::string& folder);

    // ---- Asynchronous requests -----------------------------------------
    // Registers `callback` (may be empty) for the job's name and posts the
    // job to the loader thread; its result reaches the owning thread's loop.
    // False without a loader thread.
    bool PostAssetRequest(const SharedPointer<AssetJob>& job, AssetCallback callback);

    // ---- Cache -----------------------------------------------------------
    template <class T>
    bool FindCachedAsset(const std::string& name, SharedPointer<T>& asset);
    template <class T>
    void CacheAsset(const std::string& name, const SharedPointer<T>& asset, int32_t size, uint64_t time,
                    int32_t sourceClass);
    // Inserts an entry (replacing one of the same name with a warning), then
    // evicts the least recently used entries while over the maximum.
    void OnResourceLoaded(const std::string& name, std::unique_ptr<ResourceCacheEntry> entry);
    bool RemoveAsset(const std::string& name);
    void RecomputeMemoryUsage();
    int32_t GetCurrentMemoryUsage();
    int32_t GetTopMemoryUsage();
    int32_t GetMaxMemoryUsage() const { return m_maxMemoryUsage; }
    // The cached names, least recently used first.
    std::vector<std::string> GetCachedNames();

    // ---- Release --------------------------------------------------------
    // "world/zone": drops the zone's cached assets (and the world's when the
    // world changes) and the packages that are not persistent.
    void ReleaseZone(const std::string& newLocation);
    void ReleaseWorld(const std::string& newWorld);
    void ReleaseWADs(const std::string& newWorld);
    // Drops the package's attached file and marks it busy (not to be read).
    void ReleaseWad(const std::string& name);
    bool UnmarkWadBusy(const std::string& name);
    bool IsWadBusy(const std::string& name);
    void RemoveWad(const std::string& name);
    bool IsWadOpen(const std::string& name);
    std::set<std::string> GetPersistentWads();

    // ---- Locale ----------------------------------------------------------
    // Makes a locale manager for the locale ("" is "en-US") unless one with
    // that locale exists, then opens the localized root.
    void SetLocale(const std::string& locale);
    SharedPointer<LocaleManager> GetLocaleManager() const { return m_localeManager; }
    // The localized twin of a package; false without a locale manager.
    bool IsLocalizedWad(std::string& name, bool& fullReplacement);

    // ---- Search steps ----------------------------------------------------
    bool SearchWad(const std::string& package, const std::string& folder, const std::string& pattern, bool recursive,
                   ResourceSearchResults& results);
    bool SearchPackage(const SharedPointer<WadFile>& package, ResourceSearchResults& results,
                       const std::string& folder, const std::string& pattern, bool recursive,
                       const SharedPointer<SearchExclusionSet>& exclusions);
    // "|world|zone|" of a package name ("Town-Market-Square" gives
    // "|Town|Market/Square|"); empty for a name without '-'.
    void GetResourceLocation(const SharedPointer<WadFile>& package, std::string& location);

    // ---- Flags and folders -------------------------------------------------
    void SetAssetLog(bool on) { m_assetLog = on; }
    void SetLooseFileOverride(bool on) { m_looseFileOverride = on; }
    void SetClassicModeLookup(bool on) { m_classicModeLookup = on; }
    bool GetClassicModeLookup() const { return m_classicModeLookup; }
    bool GetCsrLookup() const { return m_csrLookup; }
    bool IsRootAvailable() const { return m_rootAvailable; }
    bool HasCrashed() const { return m_crashed; }
    // The loader thread's kernel id; 0 while there is none.
    QV_OS::ThreadId GetLoaderThreadId() const;
    const std::string& GetDataFolder() const { return m_dataFolder; }
    const std::string& GetSecondFolder() const { return m_secondFolder; }
    std::list<std::string>& GetClassicModeExclusions() { return m_classicModeExclusions; }

private:
    class LoaderThread;
    using WadTable = std::unordered_map<std::string, SharedPointer<WadFile>, Djb2Hash>;
    // The cache hashes whole names on every hit: the standard library's hash
    // reads them eight bytes at a time. Entries live in the table's nodes,
    // which never move, so the recency list points at them.
    using CacheTable = std::unordered_map<std::string, ResourceCacheEntry>;

    void LogAssetRequest(const std::string& name);
    // Splits "|world|zone|path" into its three parts; logs and answers false
    // for any other number of non-empty parts.
    static bool SplitResourceLocation(const std::string& location, std::vector<std::string>& parts);
    // The cached entry of that name holding a `type`, made the most recently
    // used; null when there is none (an entry of another type is dropped).
    // With the cache's lock held.
    ResourceCacheEntry* FindCachedEntryLocked(const std::string& name, const std::type_info& type);
    // Drops one entry; the cache lock is held.
    void DropEntryLocked(CacheTable::iterator entry);
    void DropEntriesLocked(const std::function<bool(const ResourceCacheEntry&)>& which);
    bool TryPackage(const std::string& package, int32_t sourceClass, const std::string& path, ResourceBuffer& buffer,
                    uint32_t& size, uint64_t& time, int32_t& classOut);
    void SearchLooseFiles(const std::string& packageFolder, const std::string& prefix, const std::string& folder,
                          const std::string& pattern, bool recursive, ResourceSearchResults& results,
                          SearchExclusionSet* exclusions);
    void OnAssetRequest(const SharedPointer<AssetJob>& job);
    void OnAssetResult(const AssetResult& result);
    static int32_t OnLoaderStart(void* user);

    bool m_rootAvailable = true;
    std::set<std::string> m_busyWads;
    WadTable m_wads;
    std::set<std::string> m_persistentWads;
    std::string m_dataFolder = "./";
    std::string m_secondFolder;
    CacheTable m_cache;
    std::list<ResourceCacheEntry*> m_recency;
    int32_t m_maxMemoryUsage;
    int32_t m_curMemoryUsage = 0;
    int32_t m_topMemoryUsage = 0;
    uint32_t m_slowLoadMs;
    std::unique_ptr<QVPayloadEvent<SharedPointer<AssetJob>>> m_requestEvent;
    std::unique_ptr<QVPayloadEvent<AssetResult>> m_resultEvent;
    QVThread* m_loaderThread = nullptr;
    QV_OS::ThreadId m_owningThread = 0;
    std::multimap<std::string, AssetCallback> m_callbacks;
    QVCriticalSection m_callbacksLock;
    QVCriticalSection m_cacheLock;
    QVCriticalSection m_wadLock;
    QVCriticalSection m_loadingLock;
    bool m_assetLog = false;
    bool m_looseFileOverride = true;
    bool m_classicModeLookup = true;
    bool m_csrLookup = false;
    std::string m_world;
    std::string m_zone;
    int32_t m_worldHash = 0;
    int32_t m_zoneHash = 0;
    bool m_crashed = false;
    SharedPointer<LocaleManager> m_localeManager;
    std::list<std::string> m_classicModeExclusions;
};

// first + "-" + second, every '/' replaced by '-'.
std::string MakeWadName(const std::string& first, const std::string& second);
// Cuts `text` at every character of `delimiters`; empty pieces only with
// keepEmpty.
void SplitString(const std::string& text, const char* delimiters, std::vector<std::string>& out, bool keepEmpty,
                 bool clearFirst);

// ---- Templates ---------------------------------------------------------------

template <class T>
bool ResourceManager::RequestAsset(const std::string& name, SharedPointer<T>& asset, int32_t searchType,
                                   const ResourceLoader<T>& loader, bool cache) {
    LogAssetRequest(name);
    if (FindCachedAsset<T>(name, asset)) return true;
    SharedPointer<T> created = loader.Create();
    if (!created) return false;
    LoadedResource found;
    if (!LoadAt(m_world, m_zone, name, searchType, found)) return false;
    if (!loader.Load(found.path, *created, found.buffer, found.size, found.world, found.zone)) return false;
    if (cache) CacheAsset<T>(name, created, static_cast<int32_t>(found.size), found.time, found.sourceClass);
    asset = created;
    return true;
}

template <class T>
bool ResourceManager::FindCachedAsset(const std::string& name, SharedPointer<T>& asset) {
    QVScopedLock lock(m_cacheLock);
    ResourceCacheEntry* entry = FindCachedEntryLocked(name, typeid(SharedPointer<T>));
    if (entry == nullptr) return false;
    asset = entry->asset.Cast<SharedPointer<T>>();
    return true;
}

template <class T>
void ResourceManager::CacheAsset(const std::string& name, const SharedPointer<T>& asset, int32_t size, uint64_t time,
                                 int32_t sourceClass) {
    if (!IsAvailable(sourceClass)) return;
    auto entry = std::make_unique<ResourceCacheEntry>();
    entry->asset = Any(asset);
    entry->size = size;
    entry->name = name;
    entry->time = time;
    entry->sourceClass = sourceClass;
    OnResourceLoaded(name, std::move(entry));
}

template <class Loader>
AssetLoadJob<Loader>::AssetLoadJob(ResourceManager& manager, const std::string& name, int32_t searchType,
                                   Loader loader)
    : AssetJob(name),
      m_searchType(searchType),
      m_loader(std::move(loader)),
      m_world(manager.GetWorld()),
      m_zone(manager.GetZone()) {}

template <class Loader>
void AssetLoadJob<Loader>::Load(ResourceManager& manager, AssetResult& result) {
    SharedPointer<Asset> asset = m_loader.Create();
    if (!asset) return;
    LoadedResource found;
    if (!manager.LoadAt(m_world, m_zone, GetName(), m_searchType, found)) return;
    if (!m_loader.Load(found.path, *asset, found.buffer, found.size, found.world, found.zone)) return;
    result.asset = Any(asset);
    result.size = static_cast<int32_t>(found.size);
    result.time = found.time;
    result.sourceClass = found.sourceClass;
}
