#pragma once
// WadConstruct: the writer of WAD packages. Elements come from disk files
// (Import), from the package the object was opened on (WadFile::Open), or
// from callers (AddElement); Save writes them all as a new package in one
// pass while up to sixteen CompressionThreads prepare the element data.
//
// Layout written: "QVWAD", version, element count (a flags byte in version
// 2, which any set flag selects), the entries in byte-wise name order, then
// each element's stored bytes in the same order behind the table.
//
// Saving: the package path P is replaced by one rename of T = P + ".temp",
// so P is never missing. A failed save deletes T and leaves P as it was (an
// empty P that this save created is removed again). Each worker reads the
// old package through its own handle; the saving thread writes the elements
// in name order as their workers mark them ready, and fails at once on an
// element that failed or whose worker ended without marking it. After a
// successful save every element is back in state 1 with its new offset and
// CRC.
//
// Threads: one thread saves at a time and nobody changes the table during a
// save. With the locking flag, table changes (Import, AddElement, Remove...)
// may come from several threads at once.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Common/FileLayer/WadFile.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVThread.h"

class WadConstruct : public WadFile {
public:
    class CompressionThread;
    struct SaveTracker;

    // What the progress callback receives after each element written: the
    // package path and the count of elements written so far.
    struct SaveProgress {
        std::string path;
        uint32_t count = 0;
    };
    using ProgressFunction = void (*)(const SaveProgress& progress, void* user);

    static constexpr int kCompressionLevel = 3;
    static constexpr int kWorkerCount = 16;

    WadConstruct(const std::string& path, const std::string& overrideFolder, bool locking);
    ~WadConstruct() override;

    // Empties the override table, then the element table.
    void ClearElements() override;

    // Adds a disk file as an element (named after the path when `name` is
    // empty). A failure leaves the table unchanged.
    bool Import(const std::string& path, const std::string& name, bool compress);
    // Puts the element in under its name; always true.
    bool AddElement(const SharedPointer<WadElement>& element);
    // A new element of that name without data; always true.
    bool AddEmptyElement(const std::string& name);
    // False when no element has the name; with `freeData` its data go first.
    bool RemoveElement(const std::string& name, bool freeData);
    // Removes the element of exactly that name, freeing its data.
    void PurgeElement(const std::string& name);
    // Appends every element's name, in table order.
    void GetElementNames(std::vector<std::string>& names);

    // The override folder's element of that name, or null.
    SharedPointer<WadElement> FindOverrideElement(const std::string& name);
    // The same, imported from override folder + name on first use.
    SharedPointer<WadElement> LoadOverrideElement(const std::string& name);

    // Writes one element to `overridePath`, or to its name taken as a
    // relative path (a name that is no safe relative path is refused).
    bool Export(const std::string& name, const std::string& overridePath);

    // The bytes in front of the element data for the current version.
    uint32_t GetHeaderSize();
    // Flag changes; each returns the version the package now has.
    uint32_t ClearFlags();
    uint32_t AddFlags(uint8_t bits);
    uint32_t SetFlags(uint8_t value);

    // Drops the attached file, then writes the package.
    bool Save(ProgressFunction progress = nullptr, void* user = nullptr);
    bool DoSaveWadFile(uint32_t version, ProgressFunction progress, void* user);
    // Writes the header alone at the file's start.
    bool DoSaveHeader(FileAbstract& file, uint32_t elementCount);

    int GetCompressionLevel() const { return m_compressionLevel; }
    // Names the package that the next save writes.
    void SetPackagePath(const std::string& path) { SetPath(path); }

protected:
    // Makes worker `index` of a save; tests replace it to make workers that
    // fail. The object is returned with its own self-reference, as every new
    // QVThread has.
    virtual CountedRef<CompressionThread> MakeCompressionThread(int index, uint32_t version, int level,
                                                                const SharedPointer<FileAbstract>& reader);

private:
    struct OverrideHash {
        size_t operator()(const std::string& name) const;
    };
    using OverrideTable = std::unordered_map<std::string, SharedPointer<WadElement>, OverrideHash>;

    void ClearOverrides();

    // The steps of DoSaveWadFile, in order; each logs its own failure.
    struct SaveRun;
    bool OpenSaveFiles(SaveRun& run);
    void OrderElements(SaveRun& run);
    bool StartWorkers(SaveRun& run);
    bool WaitForElement(SaveRun& run, size_t position);
    bool WriteElementData(SaveRun& run, ProgressFunction progress, void* user);
    bool StopWorkers(SaveRun& run);
    bool WriteTable(SaveRun& run);
    bool FinishSave(SaveRun& run, bool written);

    int32_t m_compressionLevel = kCompressionLevel;
    OverrideTable m_overrides;
};

// One worker of a save: waits until it is woken, prepares every element of
// its queue once (compressing data in memory, or reading the stored bytes of
// an element of the old package through its own handle), marks each in the
// save's tracker, and ends.
class WadConstruct::CompressionThread : public QVThread {
public:
    CompressionThread(uint32_t version, int level, const SharedPointer<FileAbstract>& reader);
    ~CompressionThread() override;

    // Before Start: the tracker this worker marks its elements in.
    void SetTracker(SaveTracker* tracker);
    // Before the worker is woken: element `position` of the save.
    void QueueElement(const SharedPointer<WadElement>& element, size_t position);
    // Lets the worker run its queue and wakes it.
    void Go();
    bool HasError() const { return m_error.load(); }
    uint32_t GetPackageVersion() const { return m_version; }
    int GetLevel() const { return m_level; }
    // Elements this worker has prepared, successfully or not.
    size_t GetProcessedCount() const { return m_processed.load(); }
    // Prepares one element; true when it is ready to be written.
    bool ProcessElement(const SharedPointer<WadElement>& element);

    int32_t Run(void* user) override;

protected:
    // For tests: a worker whose start callback decides whether it starts.
    CompressionThread(uint32_t version, int level, const SharedPointer<FileAbstract>& reader, Callback onStart);

private:
    struct Queued {
        SharedPointer<WadElement> element;
        size_t position = 0;
    };

    uint32_t m_version = 1;
    int32_t m_level = kCompressionLevel;
    SharedPointer<FileAbstract> m_reader;
    std::atomic<bool> m_error{false};
    std::atomic<bool> m_go{false};
    std::atomic<size_t> m_processed{0};
    std::vector<Queued> m_queue;
    SaveTracker* m_tracker = nullptr;
};
