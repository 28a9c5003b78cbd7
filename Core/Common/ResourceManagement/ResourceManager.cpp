/*
 * Finds resources in packages or loose files and keeps loaded assets in a cache with a memory
 * limit. Load chooses the packages to try, LoadFromWad and LoadWadElement fetch the bytes, and
 * OpenWad keeps the table of packages. Background jobs go through m_requestEvent to the loader
 * thread and return through m_resultEvent, after which OnAssetResult caches the asset and runs the
 * callbacks. m_wadLock guards the package table with its persistent and busy names, m_cacheLock
 * the cache and its sums. Initialize must run before jobs can be posted.
 */
#include "Core/Common/ResourceManagement/ResourceManager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/CrashFilter.h"

namespace {

// Points to the manager constructed last; the object is not owned through it.
std::atomic<ResourceManager*> g_instance{nullptr};

// The exit code of a process whose loader thread crashed.
constexpr int kLoaderCrashExitCode = 3;
// At most this many entries leave the cache in one insert.
constexpr int kMaxEvictionsPerInsert = 1001;

std::string ForwardSlashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

// A name read from disk as it is, not from a package.
bool IsAbsoluteName(const std::string& name) {
    return name.find(":/") != std::string::npos || (!name.empty() && name[0] == '/');
}

// The element carries the malloc buffer until LoadFromWad takes it out with TakeData.
SharedPointer<WadElement> LooseElement(const std::string& path, uint8_t* data, uint32_t size) {
    return SharedPointer<WadElement>(new WadElement(path, data, static_cast<int32_t>(size), false));
}

}  // namespace

size_t Djb2Hash::operator()(const std::string& text) const { return static_cast<size_t>(HashStringDjb2(text)); }

// Zones may contain slashes, package names may not: "Town" and "Market/Shop" give
// "Town-Market-Shop".
std::string MakeWadName(const std::string& first, const std::string& second) {
    std::string name = first + "-" + second;
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    return name;
}

// Cuts at any one of the delimiter characters. Cutting "|a||b" at "|" gives "", "a", "", "b" with
// keepEmpty, else "a", "b". Null or empty delimiters leave the text as one piece.
void SplitString(const std::string& text, const char* delimiters, std::vector<std::string>& out, bool keepEmpty,
                 bool clearFirst) {
    if (clearFirst) out.clear();
    const std::string cuts = delimiters != nullptr ? delimiters : "";
    size_t start = 0;
    for (;;) {
        const size_t end = text.find_first_of(cuts, start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (keepEmpty || !piece.empty()) out.push_back(piece);
        if (end == std::string::npos) break;
        // May equal the text's length after a trailing delimiter; substr accepts that and gives
        // one last empty piece.
        start = end + 1;
    }
}

// ---- The loader thread --------------------------------------------------------

// A loop thread whose body runs under the crash filter: a C++ exception or a
// fault there is reported by the filter, and the process then ends with exit
// code 3.
class ResourceManager::LoaderThread : public QVThread {
public:
    // Hands OnLoaderStart and the manager to the base thread, so the request event can be rebound
    // there.
    explicit LoaderThread(ResourceManager* manager)
        : QVThread(nullptr, &ResourceManager::OnLoaderStart, nullptr, manager, -1, kDefaultStackSize),
          m_manager(manager) {}

    int32_t Run(void* user) override {
        // RunGuarded takes a plain function and one pointer, so the arguments and the result
        // travel in this struct.
        Body body{this, user, 0};
        bool crashed = false;
        QV_OS::RunGuarded(&RunBody, &body, &crashed);
        if (crashed) {
            m_manager->m_crashed = true;
            // The crashed code's locks and objects stay as they were: end
            // without running destructors or exit handlers.
            std::_Exit(kLoaderCrashExitCode);
        }
        return body.result;
    }

private:
    struct Body {
        LoaderThread* thread;
        void* user;
        int32_t result;
    };

    static int RunBody(void* argument) {
        auto* body = static_cast<Body*>(argument);
        try {
            // The qualified call reaches the base class's loop; an unqualified one would come back
            // to the override above and recurse.
            body->result = body->thread->QVThread::Run(body->user);
        } catch (...) {
            // The terminate handler of the crash filter names the exception
            // being handled in its report.
            std::terminate();
        }
        return 0;
    }

    ResourceManager* m_manager;
};

int32_t ResourceManager::OnLoaderStart(void* user) {
    auto* manager = static_cast<ResourceManager*>(user);
    // Ties the request event to the loader thread, so that posted jobs are handled there. A result
    // of 1 reports that this failed.
    return manager->m_requestEvent->Rebind() == 0 ? 0 : 1;
}

// ---- Life cycle -----------------------------------------------------------------

ResourceManager::ResourceManager(int32_t maxMemoryUsage, uint32_t slowLoadMs)
    : m_maxMemoryUsage(maxMemoryUsage), m_slowLoadMs(slowLoadMs) {
    g_instance.store(this);
}

ResourceManager::~ResourceManager() {
    // The loader thread must be gone before the tables are cleared. Shutdown may also open the
    // root packages again through Release, so the clearing below is still needed after it.
    Shutdown();
    {
        QVScopedLock lock(m_wadLock);
        m_wads.clear();
    }
    {
        QVScopedLock lock(m_cacheLock);
        // The recency list holds pointers to the cache's entries, so it goes first.
        m_recency.clear();
        m_cache.clear();
    }
    ResourceManager* self = this;
    // Clears the global pointer only if it still names this manager; one constructed later keeps
    // its place. The exchange may write to its first argument, hence the local copy of `this`.
    g_instance.compare_exchange_strong(self, nullptr);
}

ResourceManager* ResourceManager::Instance() { return g_instance.load(); }

bool ResourceManager::Initialize(const std::string& dataFolder, const std::string& secondFolder) {
    // A second call changes nothing, so its folders are ignored until Shutdown has run.
    if (m_loaderThread != nullptr) return true;
    // LoadWadElement compares against this thread to decide whether it may wait for a busy
    // package.
    m_owningThread = QVThread::CurrentId();
    m_requestEvent = std::make_unique<QVPayloadEvent<SharedPointer<AssetJob>>>(
        this, QVPayloadEvent<SharedPointer<AssetJob>>::Method<&ResourceManager::OnAssetRequest>,
        QVEvent::kQueuedCopies);
    m_resultEvent = std::make_unique<QVPayloadEvent<AssetResult>>(
        this, QVPayloadEvent<AssetResult>::Method<&ResourceManager::OnAssetResult>, QVEvent::kQueuedCopies);
    m_resultEvent->Rebind();

    // Package paths are made by plain appending, so the folder needs forward slashes and one at
    // its end: "data\game" becomes "data/game/". An empty folder stays empty, which leaves the
    // paths relative.
    m_dataFolder = ForwardSlashes(dataFolder);
    if (!m_dataFolder.empty() && m_dataFolder.back() != '/') m_dataFolder += '/';
    m_secondFolder = secondFolder;

    // Started after both events exist: OnLoaderStart uses the request event at once, and jobs post
    // to the result event.
    m_loaderThread = new LoaderThread(this);
    m_loaderThread->Start(true);

    // Opens the root packages, now that the data folder is known. It takes m_wadLock itself, so it
    // runs before the lock below.
    Release();

    QVScopedLock lock(m_wadLock);
    const std::string localeRoot =
        m_localeManager ? "Locale_" + m_localeManager->GetLocale() + "-Root" : "Locale_English-Root";
    for (const char* name : {"CSR", "Root", "Mob2-WorldData", "Mob-WorldData", "Sound_Dynamic-WorldData",
                             "_Shared-WorldData", "Sound-WorldData", "Equipment-HighDetail", "Equipment-WorldData",
                             "Sound_Dialogue-WorldData"}) {
        // ReleaseWADs keeps the packages named in this set open across zone changes.
        m_persistentWads.insert(name);
    }
    m_persistentWads.insert(localeRoot);
    return true;
}

void ResourceManager::Shutdown() {
    // Makes repeated calls harmless, among them the destructor's after an explicit Shutdown.
    if (m_loaderThread == nullptr) return;
    QV_LOG(LL_Status, "COMMON", "ResourceManager::Shutdown", "ResourceManager is shutting down.");
    // The thread has to end before the events are destroyed, as a running job still posts its
    // result.
    m_loaderThread->Stop(true);
    m_loaderThread->StopAndRelease();
    m_loaderThread = nullptr;
    // One pass of the calling thread's own loop while the events still exist, which lets results
    // already queued be delivered.
    if (QVThread* current = QVThread::Current()) current->RunOnce(false, false);
    m_requestEvent.reset();
    m_resultEvent.reset();
    // Comes after that pass, so that assets cached by late results are dropped as well.
    Release();
    m_owningThread = 0;
}

void ResourceManager::Release() {
    // The two locks below are taken one after the other, never nested, and both are free again
    // before OpenRoot needs m_wadLock.
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::Release", "ResourceManager releasing data.");
    {
        QVScopedLock lock(m_wadLock);
        m_wads.clear();
    }
    {
        QVScopedLock lock(m_cacheLock);
        // Goes through the drop routine instead of clearing the table, which keeps the memory sum
        // and the recency list in step. The top usage is kept.
        DropEntriesLocked([](const ResourceCacheEntry&) { return true; });
    }
    // The table was just emptied, so the root packages have to be entered again.
    OpenRoot();
}

QV_OS::ThreadId ResourceManager::GetLoaderThreadId() const {
    return m_loaderThread != nullptr ? m_loaderThread->GetThreadId() : 0;
}

// ---- Virtual operations ----------------------------------------------------

bool ResourceManager::OpenRoot() {
    bool failed = false;
    if (!OpenWad("Root", failed, true)) return false;
    // OpenWad returns a package object even if its file did not open and reports that through
    // `failed`. The flag must be read here, as the next OpenWad overwrites it.
    m_rootAvailable = !failed;
    std::string localized = "Root";
    bool full = false;
    if (IsLocalizedWad(localized, full) && !OpenWad(localized, failed, true)) return false;
    if (OpenWad("CSR", failed, true)) {
        m_csrLookup = true;
        QV_LOG(LL_Status, "RESMGR", "ResourceManager::OpenRoot", "Loading CSR data.");
    }
    return true;
}

uint64_t ResourceManager::GetRootTimestamp() {
    QVScopedLock lock(m_wadLock);
    auto found = m_wads.find("Root");
    return found == m_wads.end() ? 0 : found->second->GetLoadTime();
}

bool ResourceManager::IsAvailable(int32_t) { return true; }

bool ResourceManager::TryPackage(const std::string& package, int32_t sourceClass, const std::string& path,
                                 ResourceBuffer& buffer, uint32_t& size, uint64_t& time, int32_t& classOut) {
    if (!LoadFromWad(package, path, buffer, size, time)) return false;
    // Set on success alone, so a package without the resource leaves the caller's class untouched.
    classOut = sourceClass;
    return true;
}

bool ResourceManager::LoadAt(const std::string& world, const std::string& zone, const std::string& name,
                             int32_t searchType, LoadedResource& found) {
    // Works on copies inside `found`, because Load may rewrite world, zone and name.
    found.world = world;
    found.zone = zone;
    found.path = name;
    return Load(found.world, found.zone, found.path, searchType, found.buffer, found.size, found.time,
                found.sourceClass);
}

bool ResourceManager::Load(std::string& world, std::string& zone, std::string& name, int32_t searchType,
                           ResourceBuffer& buffer, uint32_t& size, uint64_t& time, int32_t& sourceClass) {
    // The package name here is no file on disk; LoadFromWad reads an absolute path directly. If
    // that fails, the ordinary search below still runs.
    if (IsAbsoluteName(name) && LoadFromWad("ABSOLUTE", name, buffer, size, time)) return true;
    // "|Town|Market|a.xml" replaces the caller's world, zone and name with "Town", "Market" and
    // "a.xml", so the caller learns the location actually used.
    if (!name.empty() && name[0] == '|') {
        std::vector<std::string> parts;
        if (!SplitResourceLocation(name, parts)) return false;
        world = parts[0];
        zone = parts[1];
        name = parts[2];
    }
    // The first package that delivers the resource ends the search, so the order of the attempts
    // below is their priority.
    auto attempt = [&](const std::string& package, int32_t packageClass) {
        return TryPackage(package, packageClass, name, buffer, size, time, sourceClass);
    };
    if (searchType == kSearchRootOnly || searchType == kSearchRootFirst) {
        if (attempt("Root", kRootPackage)) return true;
        // A root-only search ends here; a root-first search goes on with the other packages.
        if (searchType == kSearchRootOnly) return false;
    }
    if (searchType == kSearchCsrOnly) return m_csrLookup && attempt("CSR", kCsrPackage);

    if (m_classicModeLookup) {
        // Exclusions are written as "world-zone", for example "Town-Market". For a location not
        // listed there, the ClassicMode packages come before the ordinary ones.
        const std::string location = world + "-" + zone;
        if (std::find(m_classicModeExclusions.begin(), m_classicModeExclusions.end(), location) ==
            m_classicModeExclusions.end()) {
            if (!zone.empty() && attempt(MakeWadName("ClassicMode", zone), kZonePackage)) return true;
            if (attempt("ClassicMode-WorldData", kWorldPackage)) return true;
        }
    }
    // "_Shared" is skipped here because its package is tried further down for every search that
    // gets that far.
    if (!world.empty() && world != "_Shared") {
        // From the special to the general: for Town and Market first "Town-Market", then
        // "Town-WorldData".
        if (!zone.empty() && attempt(MakeWadName(world, zone), kZonePackage)) return true;
        if (attempt(world + "-WorldData", kWorldPackage)) return true;
        if (world == "Mob" && attempt("Mob2-WorldData", kWorldPackage)) return true;
    }
    if (searchType == kSearchCurrentLocation) {
        // Uses the manager's own location in addition to the one passed in. If the request names
        // Town while the manager is in Castle, Castle's packages follow Town's.
        if (attempt(MakeWadName(m_world, m_zone), kZonePackage)) return true;
        if (attempt(m_world + "-WorldData", kWorldPackage)) return true;
    }
    if (attempt("_Shared-WorldData", kSharedPackage)) return true;
    // For these two search types Root ranks behind the shared package, unlike the root-first
    // search above.
    if ((searchType == kSearchWithRootAndEquipment || searchType == kSearchCurrentLocation) &&
        attempt("Root", kRootPackage)) {
        return true;
    }
    if (searchType == kSearchWithRootAndEquipment && attempt("Equipment-WorldData", kEquipmentPackage)) return true;
    return m_csrLookup && attempt("CSR", kCsrPackage);
}

// ---- Location -----------------------------------------------------------------

void ResourceManager::SetLocation(const std::string& world, const std::string& zone) {
    m_world = world;
    m_zone = zone;
    // An empty name gets 0 instead of its hash.
    m_worldHash = world.empty() ? 0 : HashStringIdStd(world);
    m_zoneHash = zone.empty() ? 0 : HashStringIdStd(zone);
}

void ResourceManager::SetLocation(const std::string& location) {
    // Cuts at the first slash of either kind: "Town/Market/Shop" gives the world "Town" and the
    // zone "Market/Shop".
    const size_t cut = location.find_first_of("/\\");
    if (cut == std::string::npos) {
        SetLocation(location, std::string());
    } else {
        SetLocation(location.substr(0, cut), location.substr(cut + 1));
    }
}

void ResourceManager::ClearLocation() { SetLocation(std::string(), std::string()); }

// ---- Requests -------------------------------------------------------------------

bool ResourceManager::SplitResourceLocation(const std::string& location, std::vector<std::string>& parts) {
    // Empty pieces are dropped, so the leading "|" adds none. It also means that "|Town||a.xml",
    // with an empty zone, has two parts and is refused.
    SplitString(location, "|", parts, false, true);
    if (parts.size() == 3) return true;
    QV_LOG(LL_Error, "RESMGR", "ResourceManager::Load",
           "Malformed resource location (should be in format \"|world|zone|resourcepath\") : %s", location.c_str());
    return false;
}

void ResourceManager::LogAssetRequest(const std::string& name) {
    if (m_assetLog) QV_LOG(LL_DebugMed, "RESMGR", "ResourceManager::RequestAsset", "---ASSET: %s", name.c_str());
}

bool ResourceManager::RequestAssetInPlace(const std::string& name, const SharedPointer<PropertyClass>& object,
                                          int32_t searchType) {
    LogAssetRequest(name);
    // Tested before loading, so a null object costs no file access.
    if (!object) return false;
    LoadedResource found;
    if (!LoadAt(m_world, m_zone, name, searchType, found)) return false;
    return LoadObjectBytes(object.get(), found.buffer.get(), found.size);
}

bool ResourceManager::LoadFromWad(const std::string& package, const std::string& path, ResourceBuffer& buffer,
                                  uint32_t& size, uint64_t& time) {
    if (path.find('\\') != std::string::npos) {
        QV_LOG(LL_DebugMed, "CORE_SEER", "ResourceManager::LoadFromWad",
               "Invalid Resource Name '%s', wrong slash direction!", path.c_str());
        // Recurses once at most, since the converted path has no backslash left.
        return LoadFromWad(package, ForwardSlashes(path), buffer, size, time);
    }
    // A package marked by ReleaseWad delivers nothing here until UnmarkWadBusy takes the mark
    // away.
    if (IsWadBusy(package)) return false;
    // Held until the bytes are taken over, so loads run one after another. The recursive call
    // above comes before it.
    QVScopedLock loading(m_loadingLock);
    std::string localized = package;
    bool full = false;
    // Rewrites `localized` to the twin's name if there is one; `package` keeps the original for
    // the second attempt.
    const bool isLocalized = IsLocalizedWad(localized, full);
    SharedPointer<WadElement> element;
    if (IsAbsoluteName(path)) {
        uint32_t fileSize = 0;
        uint8_t* data = FileDisk::LoadFile(path.c_str(), &fileSize, &time);
        if (data != nullptr) element = LooseElement(path, data, fileSize);
    } else {
        element = LoadWadElement(isLocalized ? localized : package, path, time);
        // Files that the twin lacks come from the package itself, so a twin may hold just the
        // changed ones.
        if (!element && isLocalized) element = LoadWadElement(package, path, time);
    }
    if (!element) return false;
    // The caller sees the same false as for a missing resource, and the element's data is released
    // here.
    if (element->IsNotCurrent()) {
        element->FreeData();
        return false;
    }
    // Read before TakeData moves the bytes out of the element.
    size = static_cast<uint32_t>(element->GetSize());
    buffer = MakeResourceBuffer(element->TakeData());
    // A null buffer becomes an empty pointer, which makes the load count as failed.
    return static_cast<bool>(buffer);
}

SharedPointer<WadElement> ResourceManager::LoadWadElement(const std::string& package, const std::string& path,
                                                          uint64_t& time) {
    // Other threads poll once per millisecond until the package is free, running their own loop in
    // between. The owning thread does not wait and goes straight on.
    if (!QVThread::IsCallingThread(m_owningThread)) {
        while (IsWadBusy(package)) {
            usleep(1000);
            if (QVThread* current = QVThread::Current()) current->RunOnce(false, false);
        }
    }
    bool failed = false;
    SharedPointer<WadFile> wad = OpenWad(package, failed, false);
    if (!wad) return SharedPointer<WadElement>();
    if (m_looseFileOverride) {
        // A file in the package's folder wins over the element of the same path inside the
        // package.
        const std::string loosePath = wad->GetFolder() + path;
        uint32_t fileSize = 0;
        uint64_t fileTime = 0;
        uint8_t* data = FileDisk::LoadFile(loosePath.c_str(), &fileSize, &fileTime);
        if (data != nullptr) {
            // Linux opens a file only under its exact name, so a file in other
            // capitals is never found here; what is left to check is the
            // slash direction.
            if (path.find('\\') == std::string::npos) {
                time = fileTime;
                return LooseElement(path, data, fileSize);
            }
            std::free(data);
            QV_LOG(LL_Warning, "ResourceManager", "ResourceManager::LoadWadElement",
                   "File name failed slash/case check (%s)", loosePath.c_str());
        }
    }
    SharedPointer<WadElement> element;
    if (!wad->LoadElement(path, element)) return SharedPointer<WadElement>();
    // An element takes the load time of its package, whereas a loose file above brings its own.
    time = wad->GetLoadTime();
    return element;
}

bool ResourceManager::IsFile(const std::string& package, const std::string& path) {
    std::string localized = package;
    bool full = false;
    // Asks for the twin first. The comparison of the names prevents endless recursion should a
    // name map to itself.
    if (IsLocalizedWad(localized, full) && localized != package && IsFile(localized, path)) return true;
    if (path.find('\\') != std::string::npos) {
        QV_LOG(LL_DebugMed, "CORE_SEER", "ResourceManager::IsFile", "Invalid Resource Name '%s', wrong slash direction!",
               path.c_str());
        return IsFile(package, ForwardSlashes(path));
    }
    bool failed = false;
    SharedPointer<WadFile> wad = OpenWad(package, failed, false);
    if (!wad) return false;
    if (m_looseFileOverride && QV_OS::Exists((wad->GetFolder() + path).c_str())) return true;
    return static_cast<bool>(wad->FindElement(path));
}

SharedPointer<ResourceInfo> ResourceManager::GetResourceInfo(const std::string& package, const std::string& path) {
    if (IsWadBusy(package)) return SharedPointer<ResourceInfo>();
    std::string localized = package;
    bool full = false;
    if (IsLocalizedWad(localized, full) && localized != package) {
        // If the twin has no such file, the search goes on with the package itself.
        if (SharedPointer<ResourceInfo> info = GetResourceInfo(localized, path)) return info;
    }
    bool failed = false;
    SharedPointer<WadFile> wad = OpenWad(package, failed, false);
    if (!wad) return SharedPointer<ResourceInfo>();
    const std::string loosePath = wad->GetFolder() + path;
    FileDisk loose;
    if (loose.Open(loosePath, FileDisk::kRead, false)) {
        SharedPointer<ResourceInfo> info(new ResourceInfo);
        // A loose file is its own container: offset 0 and the same path twice. For a packed file
        // the container is the package, and the offset tells where the data lies in it.
        info->dataOffset = 0;
        info->size = static_cast<int32_t>(loose.GetSize());
        info->containerPath = loosePath;
        info->filePath = loosePath;
        return info;
    }
    SharedPointer<WadElement> element = wad->FindElement(path);
    if (!element) return SharedPointer<ResourceInfo>();
    SharedPointer<ResourceInfo> info(new ResourceInfo);
    info->dataOffset = element->GetDataOffset();
    info->size = element->GetSize();
    info->containerPath = wad->GetPath();
    info->filePath = path;
    return info;
}

// ---- Packages ---------------------------------------------------------------------

SharedPointer<WadFile> ResourceManager::OpenWad(const std::string& name, bool& failed, bool root) {
    QVScopedLock lock(m_wadLock);
    failed = false;
    // Creates an empty entry for a new name. The reference lets the code below fill it in place,
    // which is sound because the lock is held to the end.
    SharedPointer<WadFile>& wad = m_wads[name];
    if (!wad) {
        std::string folder;
        GetWadFolder(name, root, folder);
        // For "Town-Market" this names "Town-Market.wad" in the data folder, with
        // "ZoneData/Town/Market/" as its loose folder.
        wad = SharedPointer<WadFile>(new WadFile(m_dataFolder + name + ".wad", m_dataFolder + folder, false));
    }
    // A header end of 0 marks a package not opened so far, so one that failed is tried again at
    // the next call.
    if (wad->GetHeaderEnd() == 0 && !wad->Open(WadFile::kLoadAlways)) failed = true;
    // The caller shares ownership, so the package object survives its removal from the table while
    // in use.
    return wad;
}

bool ResourceManager::WadExists(const std::string& name) {
    return QV_OS::Exists((m_dataFolder + name + ".wad").c_str());
}

void ResourceManager::GetWadFolder(const std::string& name, bool root, std::string& folder) {
    // A twin has a recorded folder, which takes precedence over the one built from the name.
    if (m_localeManager && m_localeManager->GetLocalizedFolder(name, folder)) return;
    // A root package without a recorded folder uses the data folder itself, hence the empty text.
    folder = root ? std::string() : "ZoneData/" + name + "/";
    for (char& c : folder) {
        if (c == '-') c = '/';
    }
}

// ---- Asynchronous requests -----------------------------------------------------

bool ResourceManager::PostAssetRequest(const SharedPointer<AssetJob>& job, AssetCallback callback) {
    if (m_loaderThread == nullptr || !m_requestEvent || !job) return false;
    // Registered before the job is posted, so that a fast result can't arrive ahead of its
    // callback. Entries are keyed by name, and one name may have several.
    if (callback) {
        QVScopedLock lock(m_callbacksLock);
        m_callbacks.emplace(job->GetName(), std::move(callback));
    }
    return m_requestEvent->Post(job) == 0;
}

void ResourceManager::OnAssetRequest(const SharedPointer<AssetJob>& job) {
    AssetResult result;
    result.request = job;
    job->Load(*this, result);
    // Posted whether or not the job produced an asset; OnAssetResult tells the two cases apart.
    m_resultEvent->Post(result);
}

void ResourceManager::OnAssetResult(const AssetResult& result) {
    const uint32_t start = QV_OS::TimeGetTime();
    const std::string& name = result.request->GetName();
    // An empty asset means the load failed. Nothing is cached then, but the callbacks still run
    // and receive the result.
    if (!result.asset.IsEmpty()) {
        auto entry = std::make_unique<ResourceCacheEntry>();
        entry->asset = result.asset;
        entry->size = result.size;
        entry->name = name;
        entry->time = result.time;
        entry->sourceClass = result.sourceClass;
        OnResourceLoaded(name, std::move(entry));
    } else {
        QV_LOG(LL_Error, "RESMGR", "ResourceManager::OnAssetResult", "Background load failed on asset '%s'",
               name.c_str());
    }
    // Moved out under the lock and called after it is released, so a callback may post a new
    // request without meeting the lock held here. As the entries are erased first, each callback
    // runs once.
    std::vector<AssetCallback> callbacks;
    {
        QVScopedLock lock(m_callbacksLock);
        auto range = m_callbacks.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) callbacks.push_back(std::move(it->second));
        m_callbacks.erase(range.first, range.second);
    }
    for (const AssetCallback& callback : callbacks) callback(result);
    // Unsigned subtraction stays right when the timer wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
    const uint32_t elapsed = QV_OS::TimeGetTime() - start;
    if (elapsed > m_slowLoadMs) {
        QV_LOG(LL_Warning, "TIMING", "ResourceManager::OnAssetResult", "Resource %s took %llu ms to load.",
               name.c_str(), static_cast<unsigned long long>(elapsed));
    }
}

// ---- Cache --------------------------------------------------------------------------

ResourceCacheEntry* ResourceManager::FindCachedEntryLocked(const std::string& name, const std::type_info& type) {
    auto found = m_cache.find(name);
    if (found == m_cache.end()) return nullptr;
    ResourceCacheEntry* entry = &found->second;
    // An asset of another type can't serve this request. It is dropped, so the caller finds
    // nothing and can load the name anew.
    if (entry->asset.Type() != type) {
        DropEntryLocked(found);
        return nullptr;
    }
    // Moves the entry to the end of the list, the most recently used place. splice keeps iterators
    // valid, so entry->recency needs no update.
    m_recency.splice(m_recency.end(), m_recency, entry->recency);
    return entry;
}

void ResourceManager::DropEntryLocked(CacheTable::iterator entry) {
    m_curMemoryUsage -= entry->second.size;
    // The list position is stored inside the entry, so it must be used before the entry is erased.
    m_recency.erase(entry->second.recency);
    m_cache.erase(entry);
}

void ResourceManager::DropEntriesLocked(const std::function<bool(const ResourceCacheEntry&)>& which) {
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        // Taken before the drop, which makes `it` invalid.
        auto next = std::next(it);
        if (which(it->second)) DropEntryLocked(it);
        it = next;
    }
}

void ResourceManager::OnResourceLoaded(const std::string& name, std::unique_ptr<ResourceCacheEntry> entry) {
    QVScopedLock lock(m_cacheLock);
    auto existing = m_cache.find(name);
    if (existing != m_cache.end()) {
        QV_LOG(LL_Warning, "COMMON", "ResourceManager::OnResourceLoaded",
               "Resource '%s' already in cache has been re-loaded!", name.c_str());
        // emplace would keep the old entry under this name, so that one has to go first, along
        // with its share of the memory sum.
        DropEntryLocked(existing);
    }
    ResourceCacheEntry* added = &m_cache.emplace(name, std::move(*entry)).first->second;
    // The list stores the address of the entry inside the table, not of the object passed in, and
    // the entry remembers its place in the list.
    added->recency = m_recency.insert(m_recency.end(), added);
    m_curMemoryUsage += added->size;
    // Recorded before eviction, so the top value can exceed the limit.
    if (m_curMemoryUsage > m_topMemoryUsage) m_topMemoryUsage = m_curMemoryUsage;
    // Drops the least recently used entries until the sum fits. With a limit of 100 and entries of
    // 60 and 30, adding 40 gives 130; dropping the 60 leaves 70. An entry larger than the limit
    // can evict itself too.
    for (int evicted = 0; m_curMemoryUsage > m_maxMemoryUsage && !m_recency.empty() && evicted < kMaxEvictionsPerInsert;
         ++evicted) {
        // Table and list change together, so the name at the front is present in the table.
        DropEntryLocked(m_cache.find(m_recency.front()->name));
    }
}

bool ResourceManager::RemoveAsset(const std::string& name) {
    QVScopedLock lock(m_cacheLock);
    auto found = m_cache.find(name);
    if (found == m_cache.end()) return false;
    DropEntryLocked(found);
    return true;
}

void ResourceManager::RecomputeMemoryUsage() {
    QVScopedLock lock(m_cacheLock);
    int32_t total = 0;
    for (const auto& entry : m_cache) total += entry.second.size;
    // Replaces the running sum with one counted afresh from the entries; the top usage stays as it
    // is.
    m_curMemoryUsage = total;
}

int32_t ResourceManager::GetCurrentMemoryUsage() {
    QVScopedLock lock(m_cacheLock);
    return m_curMemoryUsage;
}

int32_t ResourceManager::GetTopMemoryUsage() {
    QVScopedLock lock(m_cacheLock);
    return m_topMemoryUsage;
}

std::vector<std::string> ResourceManager::GetCachedNames() {
    QVScopedLock lock(m_cacheLock);
    std::vector<std::string> names;
    // Runs in the order of the recency list, the least recently used name first.
    for (const ResourceCacheEntry* entry : m_recency) names.push_back(entry->name);
    return names;
}

// ---- Release ------------------------------------------------------------------------

void ResourceManager::ReleaseZone(const std::string& newLocation) {
    const std::string current = m_world + "/" + m_zone;
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::ReleaseZone",
           "ReleaseZone from: %s. Memory used = %i bytes. Top Memory used = %i bytes", current.c_str(),
           GetCurrentMemoryUsage(), GetTopMemoryUsage());
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::ReleaseZone", "ReleaseZone. m_maxMemoryUsage:%i bytes. Going to Zone:%s",
           m_maxMemoryUsage, newLocation.c_str());
    // "Town/Market" gives "Town"; without a slash the whole text is the world.
    const std::string newWorld = newLocation.substr(0, newLocation.find('/'));
    // World data is kept when the new zone lies in the same world.
    if (newWorld != m_world) ReleaseWorld(newWorld);
    {
        QVScopedLock lock(m_cacheLock);
        DropEntriesLocked([](const ResourceCacheEntry& entry) { return entry.sourceClass == kZonePackage; });
    }
    // The empty name leaves the persistent set unchanged, so the current world's package stays if
    // it is listed there.
    ReleaseWADs(std::string());
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::ReleaseZone", "ReleaseZone. After. m_curMemoryUsage = %i bytes",
           GetCurrentMemoryUsage());
}

void ResourceManager::ReleaseWorld(const std::string& newWorld) {
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::ReleaseWorld", "ResourceManager releasing world data.");
    {
        QVScopedLock lock(m_cacheLock);
        // Entries from the shared, root, equipment and CSR packages remain cached across worlds.
        DropEntriesLocked([](const ResourceCacheEntry& entry) {
            return entry.sourceClass == kZonePackage || entry.sourceClass == kWorldPackage;
        });
    }
    ReleaseWADs(newWorld);
    QV_LOG(LL_Status, "RESMGR", "ResourceManager::ReleaseWorld", "ReleaseWorld. After. m_curMemoryUsage = %i bytes",
           GetCurrentMemoryUsage());
}

void ResourceManager::ReleaseWADs(const std::string& newWorld) {
    QVScopedLock lock(m_wadLock);
    QV_LOG(LL_DebugMed, "CORE_SEER", "ResourceManager::ReleaseWADs", "ReleaseWADs. m_WadFiles");
    QV_LOG(LL_DebugMed, "CORE_SEER", "ResourceManager::ReleaseWADs", "ReleaseWADs. m_WadFiles:%d from:%s going to:%s",
           static_cast<int>(m_wads.size()), m_world.c_str(), newWorld.c_str());
    if (!newWorld.empty()) {
        // Moves the protection from the old world's package to the new one's before the sweep
        // below. Going from Town to Castle, "Town-WorldData" becomes removable and
        // "Castle-WorldData" is kept.
        m_persistentWads.erase(m_world + "-WorldData");
        m_persistentWads.insert(newWorld + "-WorldData");
    }
    for (auto it = m_wads.begin(); it != m_wads.end();) {
        if (m_persistentWads.count(it->first) == 0) {
            // erase returns the next position, so the loop must not advance again in this branch.
            it = m_wads.erase(it);
        } else {
            ++it;
        }
    }
}

void ResourceManager::ReleaseWad(const std::string& name) {
    QVScopedLock lock(m_wadLock);
    if (m_busyWads.count(name) != 0) return;
    auto found = m_wads.find(name);
    // Releases the package's file but leaves its object in the table.
    if (found != m_wads.end()) found->second->ReleaseFile();
    // The mark is set even for a package not in the table, and it makes LoadFromWad refuse the
    // package until it is removed.
    m_busyWads.insert(name);
}

bool ResourceManager::UnmarkWadBusy(const std::string& name) {
    QVScopedLock lock(m_wadLock);
    return m_busyWads.erase(name) != 0;
}

bool ResourceManager::IsWadBusy(const std::string& name) {
    QVScopedLock lock(m_wadLock);
    return m_busyWads.count(name) != 0;
}

void ResourceManager::RemoveWad(const std::string& name) {
    QVScopedLock lock(m_wadLock);
    // Sets no busy mark, so the next OpenWad simply makes a new package object.
    m_wads.erase(name);
}

bool ResourceManager::IsWadOpen(const std::string& name) {
    QVScopedLock lock(m_wadLock);
    return m_wads.count(name) != 0;
}

std::set<std::string> ResourceManager::GetPersistentWads() {
    QVScopedLock lock(m_wadLock);
    // Returns a copy, which the caller can walk through without the lock.
    return m_persistentWads;
}

// ---- Locale -----------------------------------------------------------------------------

void ResourceManager::SetLocale(const std::string& locale) {
    // Makes "" and "en-US" the same request, so switching between them rebuilds nothing.
    const std::string wanted = locale.empty() ? "en-US" : locale;
    if (!m_localeManager || m_localeManager->GetLocale() != wanted) {
        // Stored before Initialize runs, because loading the overrides comes back to
        // IsLocalizedWad, which reads this member to find the localized root.
        m_localeManager = SharedPointer<LocaleManager>(new LocaleManager);
        m_localeManager->Initialize(wanted);
        std::string root = "Root";
        bool full = false;
        if (IsLocalizedWad(root, full)) {
            bool failed = false;
            // Enters the localized root into the package table right away. A failure to open it is
            // not reported to the caller.
            OpenWad(root, failed, true);
        }
    }
}

bool ResourceManager::IsLocalizedWad(std::string& name, bool& fullReplacement) {
    // The local pointer keeps the locale object alive for the length of the lookup, even if
    // SetLocale replaces the member during it.
    SharedPointer<LocaleManager> locale = m_localeManager;
    return locale && locale->GetLocalizedWad(name, fullReplacement);
}
