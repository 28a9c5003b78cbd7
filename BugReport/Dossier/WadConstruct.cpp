/*
 * Builds a WAD package from a table of elements and saves it through a temporary file. A save
 * passes one SaveRun from step to step: open the files, order the elements, start the workers,
 * write the data, stop the workers, then write the table, which comes last because its entries
 * need offsets settled while the data are written. The saving thread and its CompressionThreads
 * meet in the SaveTracker, where a worker marks each element it has prepared and the saving thread
 * waits for them in name order. A second table keeps override elements, imported on first use.
 */
#include "BugReport/Dossier/WadConstruct.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "WAD_CONSTR";
// The longest the saving thread waits before it looks again whether the
// worker owning the element it waits for still runs.
constexpr std::chrono::milliseconds kReadyCheckPeriod{500};

}  // namespace

// What the saving thread and the workers share during one save: one record
// per element in name order, under one mutex.
struct WadConstruct::SaveTracker {
    // An element starts as kPending and leaves that state once: its worker marks it, or
    // WaitForElement sets kFailed when that worker has ended without a mark.
    enum Status : uint8_t { kPending, kReady, kFailed };

    // Guards `status`. `owner` needs no lock, because StartWorkers fills it before any worker gets
    // its Go and the workers do not read it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Status> status;
    // The worker each element was dealt to.
    std::vector<int> owner;

    // A worker calls this after its last change to the element. Taking the lock also hands those
    // changes to the saving thread, which reads the status under the same lock. The notice goes
    // out after the lock is released, so the woken thread does not block on it at once.
    void Mark(size_t position, bool ready) {
        {
            std::lock_guard<std::mutex> guard(lock);
            status[position] = ready ? kReady : kFailed;
        }
        changed.notify_all();
    }
};

// ---- WadConstruct ------------------------------------------------------

size_t WadConstruct::OverrideHash::operator()(const std::string& name) const {
    // Multiplies by 33 and adds each byte as a signed value, so the result is the same where plain
    // char is unsigned. "a" gives 5381 * 33 + 97 = 177670; the single byte 0xE9 counts as -23 and
    // gives 177550. Overflow wraps at 32 bits, and the mask then clears the top bit.
    uint32_t hash = 5381;
    for (char c : name) hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return hash & 0x7FFFFFFFu;
}

WadConstruct::WadConstruct(const std::string& path, const std::string& overrideFolder, bool locking)
    : WadFile(path, overrideFolder, locking), m_overrides(8) {
    // With at least eight buckets and four entries allowed for each, 32 overrides fit before the
    // table has to rehash.
    m_overrides.max_load_factor(4.0f);
}

WadConstruct::~WadConstruct() {
    ClearOverrides();
    WadFile::ClearElements();
}

void WadConstruct::ClearOverrides() {
    // The lock is released before ClearElements goes on to the base table, so the two tables are
    // not emptied in one step.
    Lock();
    m_overrides.clear();
    Unlock();
}

void WadConstruct::ClearElements() {
    ClearOverrides();
    WadFile::ClearElements();
}

bool WadConstruct::Import(const std::string& path, const std::string& name, bool compress) {
    if (path.empty()) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::Import",
               "Cannot not import file because the file name too short (%s).", path.c_str());
        return false;
    }
    // The element is filled before it enters the table, so another thread cannot find it there
    // half imported.
    SharedPointer<WadElement> element(new WadElement(name.empty() ? path : name, 0, compress));
    if (!element->Import(path.c_str())) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::Import", "Failed to import file (%s).", path.c_str());
        return false;
    }
    InsertElement(element);
    return true;
}

bool WadConstruct::AddElement(const SharedPointer<WadElement>& element) {
    InsertElement(element);
    return true;
}

bool WadConstruct::AddEmptyElement(const std::string& name) {
    InsertElement(SharedPointer<WadElement>(new WadElement(name, 0, false)));
    return true;
}

bool WadConstruct::RemoveElement(const std::string& name, bool freeData) {
    Lock();
    // The local pointer keeps the element alive after it has left the table, so its data can still
    // be freed. FreeData acts on the shared element itself: whoever else holds it loses the data
    // too.
    SharedPointer<WadElement> element = EraseElement(name);
    if (element && freeData) element->FreeData();
    Unlock();
    return static_cast<bool>(element);
}

void WadConstruct::PurgeElement(const std::string& name) { RemoveElement(name, true); }

void WadConstruct::GetElementNames(std::vector<std::string>& names) {
    WalkElements([&names](const SharedPointer<WadElement>& element) { names.push_back(element->GetName()); });
}

SharedPointer<WadElement> WadConstruct::FindOverrideElement(const std::string& name) {
    Lock();
    auto found = m_overrides.find(name);
    SharedPointer<WadElement> element = found == m_overrides.end() ? SharedPointer<WadElement>() : found->second;
    Unlock();
    return element;
}

SharedPointer<WadElement> WadConstruct::LoadOverrideElement(const std::string& name) {
    // The lookup and the insertion each take the lock, but the file is read between them without
    // it, so a slow disk does not hold up other threads. A failed import is not remembered, and
    // the next call tries the file again.
    if (SharedPointer<WadElement> element = FindOverrideElement(name)) return element;
    const std::string path = GetFolder() + name;
    SharedPointer<WadElement> element(new WadElement(name, 0, true));
    if (!element->Import(path.c_str())) {
        QV_LOG(LL_Status, kCategory, "WadConstruct::LoadOverrideElement", "Unable to import file (%s).",
               path.c_str());
        return SharedPointer<WadElement>();
    }
    Lock();
    // Another thread may have loaded it meanwhile: the first one stays.
    auto inserted = m_overrides.emplace(name, element);
    // emplace leaves an existing entry alone, so this picks up whichever element is in the table
    // and every caller shares that one; a second copy loaded here is dropped.
    element = inserted.first->second;
    Unlock();
    return element;
}

bool WadConstruct::Export(const std::string& name, const std::string& overridePath) {
    QV_LOG(LL_Status, kCategory, "WadConstruct::Export", "WadFile::Export.  Element:%s, Override:%s", name.c_str(),
           overridePath.c_str());
    const std::string target = overridePath.empty() ? name : overridePath;
    SharedPointer<WadElement> element = FindElement(name);
    if (!element) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::Export", "Failed to find element to export (%s).", name.c_str());
        return false;
    }
    // A name becomes a path only when it stays below the current folder.
    if (overridePath.empty() && !IsSafeRelativeName(name)) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::Export", "Failed export file (%s).", target.c_str());
        return false;
    }
    bool loadedHere = false;
    // An element without data in memory has to be read from the package first, through a handle
    // opened just for this call. `loadedHere` remembers that, so only data loaded for the export
    // are freed afterwards and data that were already in memory stay.
    if (element->GetData() == nullptr) {
        if (FileDisk::Exists(target.c_str())) {
            QV_LOG(LL_Status, kCategory, "WadConstruct::Export", "Overwriting file on disk: %s\n", target.c_str());
            FileDisk::Delete(target.c_str(), false);
        }
        FileDisk package(GetPath(), FileDisk::kRead);
        if (!package.IsOpen() || !element->LoadData(package)) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::Export", "Failed to load element data for export (%s).",
                   name.c_str());
            return false;
        }
        loadedHere = true;
    }
    const bool exported = element->Export(target.c_str());
    if (!exported) QV_LOG(LL_Error, kCategory, "WadConstruct::Export", "Failed export file (%s).", target.c_str());
    if (loadedHere) element->FreeData();
    return exported;
}

// Adds up the fixed header, the flags byte of version 2 and one entry per element. Elements "a"
// and "bc" in version 2 give kFixedHeaderSize + 1, plus 1 + kEntryFixedSize + 1, plus 2 +
// kEntryFixedSize + 1, so kFixedHeaderSize + 2 * kEntryFixedSize + 6. Version 0 counts no entries.
uint32_t WadConstruct::GetHeaderSize() {
    const uint32_t version = GetVersion();
    uint32_t size = version == 2 ? kFixedHeaderSize + 1 : kFixedHeaderSize;
    if (version >= 1) {
        WalkElements([&size](const SharedPointer<WadElement>& element) {
            size += static_cast<uint32_t>(element->GetName().size()) + WadElement::kEntryFixedSize + 1;
        });
    }
    return size;
}

uint32_t WadConstruct::ClearFlags() { return SetFlags(0); }

// Keeps the bits already set: with flags 0x01, adding 0x04 stores 0x05.
uint32_t WadConstruct::AddFlags(uint8_t bits) { return SetFlags(static_cast<uint8_t>(GetFlags() | bits)); }

uint32_t WadConstruct::SetFlags(uint8_t value) {
    WadFile::SetFlags(value);
    // The version follows from the flags, so it is brought up to date after they change and before
    // it is returned.
    UpdateVersion();
    return GetVersion();
}

bool WadConstruct::Save(ProgressFunction progress, void* user) {
    ReleaseFile();
    return DoSaveWadFile(GetVersion(), progress, user);
}

bool WadConstruct::DoSaveHeader(FileAbstract& file, uint32_t elementCount) {
    uint8_t header[kFixedHeaderSize];
    // The magic takes bytes 0 to 4, the version 5 to 8 and the element count 9 to 12, both numbers
    // little-endian.
    std::memcpy(header, "QVWAD", 5);
    PutLE32(header + 5, GetVersion());
    PutLE32(header + 9, elementCount);
    // The seek is needed because a save calls this after the element data, when the file position
    // is no longer at the start. The entries then follow directly behind the header.
    if (file.Seek(0) != 0 || file.Write(header, kFixedHeaderSize) != static_cast<int32_t>(kFixedHeaderSize)) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveHeader", "DoSaveHeader: Fail to write fixed Wad header");
        return false;
    }
    if (GetVersion() == 2) {
        const uint8_t flags = GetFlags();
        if (file.Write(&flags, 1) != 1) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveHeader", "Fail to write WadVer2 header");
            return false;
        }
    }
    return true;
}

// A null result is allowed: StartWorkers logs it and goes on with the other workers.
CountedRef<WadConstruct::CompressionThread> WadConstruct::MakeCompressionThread(
    int /*index*/, uint32_t version, int level, const SharedPointer<FileAbstract>& reader) {
    return CountedRef<CompressionThread>(new CompressionThread(version, level, reader));
}

// The state of one save, passed from step to step.
struct WadConstruct::SaveRun {
    std::string path;
    // Lies beside the package, so the final rename stays within one folder.
    std::string temporary;
    // The package file did not exist before this save made it empty.
    bool createdHere = false;
    uint32_t version = 1;
    std::vector<SharedPointer<FileAbstract>> readers;
    FileDisk out;
    // Elements in byte-wise name order, and where the first one's data go.
    std::vector<SharedPointer<WadElement>> ordered;
    // OrderElements sets this to the end of the table; WriteElementData then moves it on by each
    // element's stored size.
    uint32_t dataOffset = 0;
    // Workers hold a plain pointer to this, so the run must not end before StopWorkers has seen
    // them all finish.
    SaveTracker tracker;
    // `workers` holds each one that was made, `started` only those whose Start succeeded. The
    // tracker's owner numbers index `started`.
    std::vector<CountedRef<CompressionThread>> workers;
    std::vector<CountedRef<CompressionThread>> started;

    // Removes the empty package this save made, so a failed save leaves
    // the folder as it was.
    void DropCreated() const {
        if (createdHere) std::remove(path.c_str());
    }
};

bool WadConstruct::DoSaveWadFile(uint32_t /*version*/, ProgressFunction progress, void* user) {
    SaveRun run;
    run.path = GetPath();
    run.temporary = run.path + ".temp";
    if (!OpenSaveFiles(run)) {
        run.DropCreated();
        return false;
    }
    // The version must be settled before OrderElements, because version 2 has a flags byte that
    // moves all element data one byte back.
    UpdateVersion();
    run.version = GetVersion();
    QV_LOG(LL_Status, kCategory, "WadConstruct::DoSaveWadFile", "WadConstruct::DoSaveWadFile: Save WadFile: %s",
           run.path.c_str());

    OrderElements(run);
    bool failed = !StartWorkers(run);
    if (!failed) failed = !WriteElementData(run, progress, user);
    // Every worker is waited for, also after a failure, before the tracker goes.
    if (!StopWorkers(run)) failed = true;
    if (!failed) failed = !WriteTable(run);
    run.ordered.clear();
    // Closed before the rename, so the file is complete when it takes the package's name.
    run.out.Close();
    return FinishSave(run, !failed);
}

bool WadConstruct::OpenSaveFiles(SaveRun& run) {
    // The package exists, so that every worker can open it.
    const bool existed = FileDisk::Exists(run.path.c_str());
    { FileDisk create(run.path, FileDisk::kReadWrite); }
    run.createdHere = !existed && FileDisk::Exists(run.path.c_str());

    // One handle per worker, since a shared one would also share its file position. Only the first
    // is checked here; a later one that failed to open shows up in ProcessElement when its worker
    // needs it.
    for (int k = 0; k < kWorkerCount; ++k) run.readers.emplace_back(new FileDisk(run.path, FileDisk::kRead));
    if (!run.readers[0]->IsOpen()) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
               "WadConstruct::DoSaveWadFile: The WadFile could not be opened for reading (%s)", run.path.c_str());
        return false;
    }
    if (!run.out.Open(run.temporary, FileDisk::kWrite, true)) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
               "WadConstruct::DoSaveWadFile: The Temporary WadFile could not be opened for writing (%s)",
               run.temporary.c_str());
        return false;
    }
    return true;
}

void WadConstruct::OrderElements(SaveRun& run) {
    // Name order is byte-wise: std::string compares as unsigned bytes.
    std::map<std::string, SharedPointer<WadElement>> byName;
    // The map sorts the elements whatever order the table has. Data and entries are both written
    // from the resulting list, so the two orders agree.
    GetElements(byName);
    run.ordered.reserve(byName.size());
    run.dataOffset = run.version == 2 ? kFixedHeaderSize + 1 : kFixedHeaderSize;
    for (auto& [name, element] : byName) {
        run.dataOffset += static_cast<uint32_t>(name.size()) + WadElement::kEntryFixedSize + 1;
        run.ordered.push_back(element);
    }
}

// Needs the ordered list, as it sizes the tracker by it. The save goes on with fewer workers when
// some cannot be made or started, and fails only when none starts.
bool WadConstruct::StartWorkers(SaveRun& run) {
    run.tracker.status.assign(run.ordered.size(), SaveTracker::kPending);
    run.tracker.owner.assign(run.ordered.size(), -1);

    for (int k = 0; k < kWorkerCount; ++k) {
        CountedRef<CompressionThread> worker =
            MakeCompressionThread(k, run.version, m_compressionLevel, run.readers[static_cast<size_t>(k)]);
        if (!worker) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
                   "WadConstruct::DoSaveWadFile: Cannot start compression threads!");
            continue;
        }
        worker->SetTracker(&run.tracker);
        // Recorded before Start, so that StopWorkers also releases a worker that did not start.
        run.workers.push_back(worker);
        if (worker->Start(true) != 0) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
                   "WadConstruct::DoSaveWadFile: Cannot start compression threads!");
            continue;
        }
        run.started.push_back(worker);
    }
    if (run.started.empty()) return false;

    // Elements in name order, round robin over the workers that started.
    for (size_t j = 0; j < run.ordered.size(); ++j) {
        // With three workers started, positions 0, 3 and 6 go to the first, 1 and 4 to the second,
        // 2 and 5 to the third.
        const size_t owner = j % run.started.size();
        run.tracker.owner[j] = static_cast<int>(owner);
        run.started[owner]->QueueElement(run.ordered[j], j);
    }
    // Only now may the queues be read: each worker has waited since Start, so filling them needed
    // no lock.
    for (auto& worker : run.started) worker->Go();
    return true;
}

// Blocks until the element is ready or has failed. The loop tests the status again after each
// wake-up, because a notice may concern another element, and the timed wait makes sure that a
// worker that ended silently is noticed.
bool WadConstruct::WaitForElement(SaveRun& run, size_t position) {
    SaveTracker& tracker = run.tracker;
    CompressionThread& owner = *run.started[static_cast<size_t>(tracker.owner[position])];
    std::unique_lock<std::mutex> guard(tracker.lock);
    while (tracker.status[position] == SaveTracker::kPending) {
        if (owner.GetState() != QVThread::kRunning) {
            // Marks come before the thread ends: look once more under the
            // lock taken after seeing it end.
            guard.unlock();
            guard.lock();
            if (tracker.status[position] == SaveTracker::kPending) {
                tracker.status[position] = SaveTracker::kFailed;
                QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
                       "WadConstruct::DoSaveWadFile: A compression thread ended before element %s was ready",
                       run.ordered[position]->GetName().c_str());
            }
            break;
        }
        tracker.changed.wait_for(guard, kReadyCheckPeriod);
    }
    return tracker.status[position] == SaveTracker::kReady;
}

bool WadConstruct::WriteElementData(SaveRun& run, ProgressFunction progress, void* user) {
    uint32_t written = 0;
    for (size_t j = 0; j < run.ordered.size(); ++j) {
        if (!WaitForElement(run, j)) return false;
        WadElement& element = *run.ordered[j];
        // Set before the commit and needed later by the table entry. If the data begin at 100 and
        // two elements take 30 and 50 bytes, they get offsets 100 and 130, and the offset ends at
        // 180.
        element.SetDataOffset(static_cast<int32_t>(run.dataOffset));
        uint32_t bytes = 0;
        if (!element.CommitSaveData(run.out, &bytes)) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
                   "WadConstruct::DoSaveWadFile: Fail to save element data of %s into the temporary file: %s",
                   run.path.c_str(), run.temporary.c_str());
            run.out.SetSize(0);
            return false;
        }
        // Freed as soon as it is written, so memory holds only elements still waiting their turn.
        element.FreeData();
        ++written;
        if (progress != nullptr) progress(SaveProgress{run.path, written}, user);
        run.dataOffset += bytes;
    }
    return true;
}

bool WadConstruct::StopWorkers(SaveRun& run) {
    // Workers end by themselves once their queue is done; a failed save
    // stops them early.
    bool clean = true;
    // Runs over all workers made, not just the started ones. The error flag is read after the
    // thread is idle, when it can no longer change.
    for (auto& worker : run.workers) {
        worker->Stop(true);
        while (worker->GetState() != QVThread::kIdle) std::this_thread::yield();
        if (worker->HasError()) clean = false;
        worker->StopAndRelease();
    }
    run.workers.clear();
    run.started.clear();
    // Closes the handles on the old package before FinishSave replaces it.
    run.readers.clear();
    return clean;
}

bool WadConstruct::WriteTable(SaveRun& run) {
    if (!DoSaveHeader(run.out, static_cast<uint32_t>(run.ordered.size()))) {
        run.out.SetSize(0);
        return false;
    }
    for (const auto& element : run.ordered) {
        if (!element->SaveEntry(run.out, run.version)) {
            QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
                   "WadConstruct::DoSaveWadFile: Fail to write Wad element entries into the temporary wad file %s",
                   run.temporary.c_str());
            run.out.SetSize(0);
            return false;
        }
    }
    return true;
}

// Called with the output closed. Each failing path deletes the temporary file and, through
// DropCreated, an empty package made by this save.
bool WadConstruct::FinishSave(SaveRun& run, bool written) {
    if (!written) {
        std::remove(run.temporary.c_str());
        run.DropCreated();
        return false;
    }
    // One rename replaces the package: it is never missing.
    if (std::rename(run.temporary.c_str(), run.path.c_str()) != 0) {
        QV_LOG(LL_Error, kCategory, "WadConstruct::DoSaveWadFile",
               "WadConstruct::DoSaveWadFile: Fail to rename the temporary Wad file: %s, to the wad file %s",
               run.temporary.c_str(), run.path.c_str());
        std::remove(run.temporary.c_str());
        run.DropCreated();
        return false;
    }
    return true;
}

// ---- CompressionThread -------------------------------------------------

WadConstruct::CompressionThread::CompressionThread(uint32_t version, int level,
                                                   const SharedPointer<FileAbstract>& reader)
    : CompressionThread(version, level, reader, nullptr) {}

// The callback goes to QVThread as its start callback; the public constructor passes null here.
WadConstruct::CompressionThread::CompressionThread(uint32_t version, int level,
                                                   const SharedPointer<FileAbstract>& reader, Callback onStart)
    : QVThread("WadConstruct::CompressionThread", onStart, nullptr, nullptr, 0, kDefaultStackSize),
      m_version(version),
      m_level(level),
      m_reader(reader) {}

WadConstruct::CompressionThread::~CompressionThread() = default;

void WadConstruct::CompressionThread::SetTracker(SaveTracker* tracker) { m_tracker = tracker; }

void WadConstruct::CompressionThread::QueueElement(const SharedPointer<WadElement>& element, size_t position) {
    m_queue.push_back({element, position});
}

void WadConstruct::CompressionThread::Go() {
    // The flag is set before the wake, so a worker that wakes finds it true. The atomic store also
    // makes the filled queue visible to the worker that loads it.
    m_go.store(true);
    Wake();
}

int32_t WadConstruct::CompressionThread::Run(void* /*user*/) {
    // Wake after Start is never lost (the wake event stays queued), and a
    // pass that ends for another reason just waits again.
    while (!m_go.load() && GetState() == kRunning) RunOnce(true, false);
    for (const Queued& queued : m_queue) {
        // A stop means the save has failed: the rest is not needed.
        if (GetState() != kRunning) break;
        const bool ready = ProcessElement(queued.element);
        // Counted before the mark, so once the saving thread sees an element as ready the count
        // already includes it.
        m_processed.fetch_add(1);
        if (m_tracker != nullptr) m_tracker->Mark(queued.position, ready);
    }
    m_queue.clear();
    // Gives up the worker's share of the package handle as soon as its queue is done.
    m_reader.reset();
    return 0;
}

bool WadConstruct::CompressionThread::ProcessElement(const SharedPointer<WadElement>& element) {
    // Data in memory are packed here; otherwise the stored bytes are copied from the old package
    // as they are, without unpacking and compressing them again. Either failure sets the error
    // flag, which StopWorkers turns into a failed save.
    if (element->GetData() != nullptr) {
        if (!element->PrepareForSaveData(m_level)) {
            m_error.store(true);
            QV_LOG(LL_Error, kCategory, "WadConstruct::CompressionThread::ProcessElement",
                   "WadConstruct::DoSaveWadFile: Fail to compress element data!");
            return false;
        }
        // The packed copy is all a compressed element still needs.
        if (element->IsCompressed()) element->FreeUncompressedData();
        return true;
    }
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!m_reader || !m_reader->IsOpen() || !element->ReadPackedData(*m_reader, &bytes, &size)) {
        m_error.store(true);
        QV_LOG(LL_Error, kCategory, "WadConstruct::CompressionThread::ProcessElement",
               "WadConstruct::DoSaveWadFile: Fail to load element in Wad file!");
        return false;
    }
    element->TakeStoredBytes(bytes, size);
    return true;
}
