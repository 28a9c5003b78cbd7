// The patcher's package work: the decision for every file of a package, the
// validate-only run, the segment download, the package check of the batch
// patcher and the download callbacks that count and finish a run.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/Patcher.h"
#include "Launcher/Patching/ReservedTargets.h"
#include "Launcher/Patching/TargetFile.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_PATCH_SYS";
constexpr const char* kDummyPrefix = "VOMDummyPackage";
// Divides the package names among the dummy runs; the slice size is worked out from it in
// DoValidateOnlyPackageFiles().
constexpr uint32_t kDummyPackages = 160;

// The process-wide slices of the validate-only dummy packages.
struct ValidateSlices {
    // Once set, the names gathered from the first list are reused by later runs, even those of
    // another Patcher, until ResetValidateOnlySlices().
    bool built = false;
    std::vector<std::string> names;
    size_t sliceSize = 0;
    // Index in names where the next dummy run begins. It is not rewound when the names run out.
    size_t cursor = 0;
};

// The one instance is made on the first call and shared by the whole process, so the cursor
// carries over from one validate-only run to the next.
ValidateSlices& Slices() {
    static ValidateSlices slices;
    return slices;
}

// The length test comes first: for a text shorter than the suffix the unsigned subtraction would
// wrap.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Turns the file type of the list into the kind of request the sessions work by. A type without a
// case of its own is fetched as a whole file.
uint32_t KindOf(uint32_t fileType) {
    switch (fileType) {
        case 3: return HttpFileRequest::kWadPackage;
        case 4: return HttpFileRequest::kGzipFile;
        case 5: return HttpFileRequest::kDynamicWadPackage;
        default: return HttpFileRequest::kWholeFile;
    }
}

// A file the CRC cache vouches for: a regular file below 4 GiB whose size
// and write time are the record's, found by one query of the file's data.
bool Covered(const Patcher::CrcCache::Record& record, const std::string& path) {
    target_file::Info info;
    return target_file::Query(path, info) && info.size < 0x100000000ull && info.size == record.size &&
           info.writeTimeMs == record.writeTime;
}

// Multiplying first, in 64 bits, keeps the fraction that dividing first would lose: 150 of 200
// gives 15000 / 200 = 75. The result is rounded down, a whole of 0 gives 0, and nothing caps it at
// 100.
uint32_t Percent(uint64_t part, uint64_t whole) { return whole == 0 ? 0 : static_cast<uint32_t>(part * 100 / whole); }

}  // namespace

// The next dummy run then gathers the names from its own list and starts at the first one again.
void Patcher::ResetValidateOnlySlices() { Slices() = ValidateSlices(); }

// An empty cache folder means the CRC caches live beside the targets. File names are joined to the
// target folder as it stands, so it has to bring its own trailing '/'.
void Patcher::SetFolders(const std::string& targetFolder, const std::string& cacheFolder) {
    m_targetFolder = targetFolder;
    m_cacheFolder = cacheFolder.empty() ? targetFolder : cacheFolder;
}

std::string Patcher::TargetRoot() const {
    // Targets are the folder followed by a relative name: with its '/', the
    // folder is the root nothing may leave.
    return !m_targetFolder.empty() && m_targetFolder.back() == '/' ? m_targetFolder : std::string();
}

// Every path taken from a list entry is built here before it is queried, deleted or downloaded to.
// On false the path is left as it was, and the caller must not use it.
bool Patcher::TargetPathOf(const FileListEntry& entry, std::string& path) const {
    std::string name = entry.tarFileName;
    // The separators are unified before the tests, so the name that is judged is exactly the one
    // joined to the folder below.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!IsSafeRelativeName(name) || reserved_targets::IsLauncherOwned(m_targetFolder, name)) {
        QV_LOG(LL_Error, kCategory, "Patcher::TargetPathOf", "Unsafe file name (%s) in package %s",
               entry.tarFileName.c_str(), m_packageName.c_str());
        return false;
    }
    path = m_targetFolder + name;
    return true;
}

// Looks the package up under its full name first, then without the locale part. With m_locale
// "English" the prefix is 14 characters long, so "Locale_English-Base" is looked up as substr(15),
// "Base". The character after the prefix is dropped whatever it is, and the size test makes sure
// that at least one remains behind it. Null means the list has neither name.
DMLTable* Patcher::FindPackageTable(const std::string& packageName) {
    DMLTable* table = m_latestList.GetTable(packageName);
    if (table != nullptr) return table;
    const std::string prefix = "Locale_" + m_locale;
    if (packageName.size() > prefix.size() + 1 && packageName.compare(0, prefix.size(), prefix) == 0) {
        return m_latestList.GetTable(packageName.substr(prefix.size() + 1));
    }
    return nullptr;
}

// Builds the address and hands the request to the client. The counters rise only once AddFile()
// took it, because OnAllFilesProcessed() calls the run complete when m_filesProcessed equals
// m_filesQueued.
bool Patcher::QueueFile(const FileListEntry& entry, const std::string& targetPath) {
    std::string url = m_urlPrefix + "/" + entry.srcFileName;
    // The ending belongs to the file name, so it goes in before the suffix of the address.
    if (entry.fileType == 4) url += ".gz";
    url += m_urlSuffix;
    // Hashed from the source name, just as the cache lookups do it: the callbacks store their
    // records under this value, and the next run finds them by it.
    const uint32_t nameHash = Crc32UpdateString(entry.srcFileName.c_str(), 0);
    if (AddFile(url.c_str(), targetPath.c_str(), KindOf(entry.fileType), nameHash, entry.size, entry.crc,
                entry.headerSize, entry.compressedHeaderSize, entry.headerCrc, m_force, m_elementCheck,
                kSizeExact, TargetRoot().c_str()) != 0) {
        return false;
    }
    ++m_filesQueued;
    m_bytesToDownload += entry.size;
    return true;
}

// The common end of a run whose downloads could not be queued or started. It returns normally and
// only posts the stop, so a caller in the middle of its list has to return by itself.
void Patcher::FailToStartDownload(const char* text) {
    QV_LOG(LL_Error, kCategory, "Patcher::DoDownloadPackageFiles", "%s", text);
    Fail(kCodeStartDownload);
    PostTransition(ACT_StopPatcher, PS_Stopping);
}

// ---- Modes 1 and 2 -------------------------------------------------------------

void Patcher::DoDownloadPackageFiles() {
    const bool useCache = m_mode == kModeLatestListCache;
    if (useCache) m_crcCache.LoadCacheFile(m_packageName, m_cacheFolder);
    // While the client runs, AddFile() gives requests to idle sessions at once; paused, it only
    // gathers them until Start() below. The result does not matter here: a client that is open but
    // not started hands nothing out either.
    QVHttpFileClient::Pause();
    DMLTable* table = FindPackageTable(m_packageName);
    if (table == nullptr) {
        QV_LOG(LL_Error, kCategory, "Patcher::DoDownloadPackageFiles", "Patch failed - Unknown pacakge name");
        Fail(kCodeUnknownPackage);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return;
    }
    FileListEntry entry;
    std::string targetPath;
    // The downloads are held while the list is checked: its files' folders
    // are resolved once each.
    const reserved_targets::FolderMemory folders;
    for (uint32_t index = 0; LatestFileList::ReadEntry(*table, index, entry) == 0; ++index) {
        if (!TargetPathOf(entry, targetPath)) {
            FailToStartDownload("Patch failed - Unable to start file download");
            return;
        }
        // A dynamic package under the element check is queued whatever the cache says: a record
        // speaks for the size and write time of the whole file, not for single elements.
        if (useCache && !(entry.fileType == 5 && m_elementCheck != 0)) {
            const uint32_t nameHash = Crc32UpdateString(entry.srcFileName.c_str(), 0);
            const int32_t found = m_crcCache.Find(nameHash, entry.size, entry.crc);
            if (found >= 0 && Covered(m_crcCache.GetRecord(static_cast<uint32_t>(found)), targetPath)) {
                // Find() gives an index, negative when there is no record, hence the test before
                // the cast. The confirmation is what keeps the record through DropUnconfirmed()
                // below.
                m_crcCache.Confirm(static_cast<uint32_t>(found));
                QV_LOG(LL_DebugMed, kCategory, "Patcher::DoDownloadPackageFiles", "DevMode skip %s", targetPath.c_str());
                OnPatchFileValidated(targetPath.c_str());
                if (entry.fileType == 3) QV_OS::DeleteFile((targetPath + ".utd").c_str());
                continue;
            }
        }
        // The side file of a type 3 package goes before the download as it does on a skip. That of
        // a type 5 package is left in place, since its elements may still be brought up to date.
        if (entry.fileType == 3) QV_OS::DeleteFile((targetPath + ".utd").c_str());
        if (!QueueFile(entry, targetPath)) {
            FailToStartDownload("Patch failed - Unable to start file download");
            return;
        }
    }
    if (useCache) {
        // What is left are the records of the files just skipped; those of queued files go. It is
        // saved before Start(), since from then on the callbacks add a record and save again for
        // each finished file, so a run cut short keeps what it had achieved.
        m_crcCache.DropUnconfirmed();
        m_crcCache.SaveCacheFile(m_packageName, m_cacheFolder);
    }
    // From here the callbacks carry the run, and OnAllFilesProcessed() ends it.
    if (m_filesQueued != 0) {
        if (QVHttpFileClient::Start() != 0) FailToStartDownload("Patch failed - Unable to start file download");
        return;
    }
    // With nothing queued no download callback will come to finish the run, so it is completed
    // here, with 0 files altered.
    m_currentVersion = m_latestVersion;
    QV_LOG(LL_Status, kCategory, "Patcher::DoDownloadPackageFiles", "Patch completed.");
    QV_LOG(LL_Status, kCategory, "Patcher::DoDownloadPackageFiles", "   Pacakge name:      %s", m_packageName.c_str());
    QV_LOG(LL_Status, kCategory, "Patcher::DoDownloadPackageFiles", "   Files altered:     0");
    OnPatchCompleted(0, m_bytesDownloaded, m_bytesSkipped);
    PostTransition(ACT_StopPatcher, PS_Stopping);
}

// ---- Mode 3 ---------------------------------------------------------------------

int Patcher::ValidateSinglePackageFiles(const std::string& packageName, DMLTable& table) {
    const bool base = packageName == "Base";
    const bool patchClient = packageName == "PatchClient";
    FileListEntry entry;
    std::string targetPath;
    for (uint32_t index = 0; LatestFileList::ReadEntry(table, index, entry) == 0; ++index) {
        // These files are passed over by the ending of their source name, so a local copy that is
        // missing or differs does not make the package invalid. The installer is exempt in Base
        // only, PatchConfig.xml in Base and PatchClient; in other packages both are checked.
        if ((base && EndsWith(entry.srcFileName, "TamberlynInstaller.vdf")) ||
            ((base || patchClient) && EndsWith(entry.srcFileName, "PatchConfig.xml"))) {
            continue;
        }
        if (!TargetPathOf(entry, targetPath)) return 1;
        const uint32_t nameHash = Crc32UpdateString(entry.srcFileName.c_str(), 0);
        bool valid = false;
        const int32_t found = m_crcCache.Find(nameHash, entry.size, entry.crc);
        if (found >= 0 && Covered(m_crcCache.GetRecord(static_cast<uint32_t>(found)), targetPath)) {
            m_crcCache.Confirm(static_cast<uint32_t>(found));
            QV_LOG(LL_DebugMed, kCategory, "Patcher::ValidateSinglePackageFiles", "ValidateOnlyMode file %s is valid",
                   targetPath.c_str());
            valid = true;
        } else {
            // No usable record, so the content decides. The size is tested once more on what
            // Checksum() reports, because the file may have changed since the first query.
            uint32_t crc = 0;
            target_file::Info info;
            target_file::Info before;
            // The size is checked before the file is read whole.
            if (target_file::Query(targetPath, before) && before.size == entry.size &&
                target_file::Checksum(targetPath, crc, info) && info.size == entry.size && crc == entry.crc) {
                // A cache record is matched by its write time, so a time of 0 is not stored. The
                // file then stays not valid, even with the right size and CRC.
                if (info.writeTimeMs != 0) {
                    m_crcCache.Add(nameHash, entry.size, entry.crc, info.writeTimeMs);
                    QV_LOG(LL_DebugMed, kCategory, "Patcher::ValidateSinglePackageFiles",
                           "ValidateOnlyMode: file %s is valid", targetPath.c_str());
                    valid = true;
                }
            }
        }
        if (!valid) {
            QV_LOG(LL_DebugMed, kCategory, "Patcher::ValidateSinglePackageFiles", "ValidateOnly: missing or invalid file %s",
                   targetPath.c_str());
            // A package's side file marks which elements are current; it goes
            // only once the whole package checked out.
            return 1;
        }
        OnPatchFileValidated(targetPath.c_str());
        // Unlike the download run, this one removes the side file of a type 5 package too: the
        // file as a whole has just been found to match.
        if (entry.fileType == 3 || entry.fileType == 5) QV_OS::DeleteFile((targetPath + ".utd").c_str());
    }
    return 0;
}

// Checks one named package, or for a dummy name the next slice of the whole list. The packages are
// checked in turn up to the first invalid one, and completion is reported only if none was. An
// invalid file ends the run with the stop alone; OnPatchValidateOnlyFailed() is kept for a package
// the list does not know.
void Patcher::DoValidateOnlyPackageFiles() {
    std::vector<std::string> names;
    // Only the beginning of the name counts. The rest is not read, so which slice a run gets
    // depends on the order of the runs and not on its number.
    if (m_packageName.compare(0, std::strlen(kDummyPrefix), kDummyPrefix) == 0) {
        ValidateSlices& slices = Slices();
        if (!slices.built) {
            // By name only: an empty table stays a name.
            for (std::string& name : m_latestList.GetDatabase().GetTableNames()) {
                if (name != "About" && name != "PatchClient" && name != "Base") slices.names.push_back(std::move(name));
            }
            // The + 1 makes 160 slices enough for any count and keeps a slice from being empty by
            // size. With 500 names it is 500 / 160 + 1 = 4, so 125 runs cover them; with 10 names
            // it is 1.
            slices.sliceSize = slices.names.size() / kDummyPackages + 1;
            slices.built = true;
        }
        // The last slice may be short, and a run past the end gets no names at all. Its loop below
        // then has nothing to do, and it reports completion.
        for (size_t i = 0; i < slices.sliceSize && slices.cursor + i < slices.names.size(); ++i) {
            names.push_back(slices.names[slices.cursor + i]);
        }
        // Moved on before the check and whatever its result, so a repeated dummy run checks the
        // following slice, not the same one.
        slices.cursor += slices.sliceSize;
    } else {
        names.push_back(m_packageName);
    }
    bool allValid = true;
    for (const std::string& name : names) {
        m_crcCache.LoadCacheFile(name, m_cacheFolder);
        DMLTable* table = FindPackageTable(name);
        if (table == nullptr) {
            QV_LOG(LL_Error, kCategory, "Patcher::DoValidateOnlyPackageFiles", "Patch failed - Unknown pacakge name");
            // This run reports through its own callback in place of Fail(), so the code is stored
            // by hand.
            m_lastFailCode = kCodeUnknownPackage;
            OnPatchValidateOnlyFailed(kCodeUnknownPackage);
            PostTransition(ACT_StopPatcher, PS_Stopping);
            return;
        }
        const int invalid = ValidateSinglePackageFiles(name, *table);
        // Done after a failed check as well. Records confirmed before the bad file are kept; those
        // of files behind it were never reached, so they are dropped, and these files are read
        // whole the next time.
        m_crcCache.DropUnconfirmed();
        m_crcCache.SaveCacheFile(name, m_cacheFolder);
        if (invalid != 0) {
            allValid = false;
            break;
        }
        m_currentVersion = m_latestVersion;
        QV_LOG(LL_Status, kCategory, "Patcher::DoValidateOnlyPackageFiles", "Patch validate only completed.");
        QV_LOG(LL_Status, kCategory, "Patcher::DoValidateOnlyPackageFiles", "   Pacakge name:      %s", name.c_str());
    }
    if (allValid) OnPatchValidateOnlyCompleted();
    PostTransition(ACT_StopPatcher, PS_Stopping);
}

// ---- Segment download -----------------------------------------------------------

void Patcher::DoDownloadFileSegs() {
    DMLTable* table = FindPackageTable(m_packageName);
    if (table == nullptr) {
        QV_LOG(LL_Error, kCategory, "Patcher::DoDownloadFileSegs", "DoDownloadFileSegs failed - Unknown pacakge name (%s).",
               m_packageName.c_str());
        Fail(kCodeUnknownPackage);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return;
    }
    QVHttpFileClient::Pause();
    FileListEntry entry;
    std::string targetPath;
    for (uint32_t index = 0; LatestFileList::ReadEntry(*table, index, entry) == 0; ++index) {
        // The end of the segment is added up in 64 bits, since offset 0xFFFFFF00 plus 0x200 would
        // wrap to 0x100 in 32 and pass as fitting. The name is matched anywhere in the source
        // name: "a.wad" also finds "data.wad", and the first hit in list order wins.
        if (entry.fileType != 5 || entry.headerSize == 0 ||
            static_cast<uint64_t>(entry.size) < static_cast<uint64_t>(m_segmentOffset) + m_segmentSize ||
            entry.srcFileName.find(m_segmentName) == std::string::npos) {
            continue;
        }
        if (!TargetPathOf(entry, targetPath)) {
            FailToStartDownload("Patch failed - Unable to start file seg download");
            return;
        }
        const std::string url = m_urlPrefix + "/" + entry.srcFileName + m_urlSuffix;
        // A byte range uses some parameters differently: the place of the name hash carries the
        // offset, that of the header size the segment's length, and that of the header CRC the
        // segment's CRC. The hash the callbacks get back is therefore an offset and must not be
        // used as a cache key.
        if (AddFile(url.c_str(), targetPath.c_str(), HttpFileRequest::kByteRange, m_segmentOffset, entry.size,
                    entry.crc, m_segmentSize, 0, m_segmentCrc, m_force, m_elementCheck, kSizeExact,
                    TargetRoot().c_str()) != 0) {
            FailToStartDownload("Patch failed - Unable to start file seg download");
            return;
        }
        ++m_filesQueued;
        m_bytesToDownload += m_segmentSize;
        if (QVHttpFileClient::Start() != 0) FailToStartDownload("Patch failed - Unable to start file seg download");
        return;
    }
    // No entry fitted: the run ends without a download and without a failure being reported.
    PostTransition(ACT_StopPatcher, PS_Stopping);
}

// ---- The batch patcher's package check --------------------------------------------

uint32_t Patcher::IsPackageCurrent(const std::string& packageName) {
    if (!m_latestList.IsLoaded()) return kCheckNoList;
    DMLTable* table = FindPackageTable(packageName);
    if (table == nullptr) return kCheckNotInList;
    // Asked before the cache is loaded: a package without files may have no cache file, and would
    // otherwise seem to need patching.
    if (LatestFileList::EntryCount(*table) == 0) return kCheckCurrent;
    CrcCache cache;
    if (cache.LoadCacheFile(packageName, m_cacheFolder) != 0) return kCheckNeedsPatching;
    FileListEntry entry;
    std::string targetPath;
    for (uint32_t index = 0; LatestFileList::ReadEntry(*table, index, entry) == 0; ++index) {
        // Follows DoDownloadPackageFiles(), which queues such a file regardless of the cache.
        if (entry.fileType == 5 && m_elementCheck != 0) return kCheckNeedsPatching;
        if (!TargetPathOf(entry, targetPath)) return kCheckNeedsPatching;
        const int32_t found = cache.Find(Crc32UpdateString(entry.srcFileName.c_str(), 0), entry.size, entry.crc);
        if (found < 0 || !Covered(cache.GetRecord(static_cast<uint32_t>(found)), targetPath)) {
            return kCheckNeedsPatching;
        }
    }
    return kCheckCurrent;
}

// ---- Download callbacks -----------------------------------------------------------

void Patcher::OnFileDownloadStarted(const char*, const char* targetPath, uint32_t) {
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnFileDownloadStarted", "Start downloading %s", targetPath);
    if (m_state == PS_FilesDownloading) OnPatchFileStarted(targetPath);
}

// For the list, a skip means the copy on disk is current, so it is taken over just like a
// downloaded one, only with 0 files altered. For a package file the whole size counts as skipped.
void Patcher::OnFileDownloadSkipped(const char*, const char* targetPath, uint32_t bytes, uint32_t crc,
                                    uint32_t writeTimeLow, uint32_t writeTimeHigh, uint32_t nameHash) {
    if (m_state == PS_ListDownloading) {
        m_latestList.TakeFile(targetPath, bytes, crc);
        m_latestList.SetTimeStamp(QV_OS::GetWallTimeMs() / 1000);
        ++m_filesProcessed;
        m_filesAltered = 0;
        return;
    }
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnFileDownloadSkipped", "Skip downloading %s", targetPath);
    OnPatchFileSkipped(targetPath);
    if (m_mode == kModeLatestListCache) {
        // The write time comes in two halves. The high one is widened before the shift, because
        // shifting a 32-bit value by 32 is undefined: high 1 and low 2 give 0x100000002.
        m_crcCache.Add(nameHash, bytes, crc, (static_cast<uint64_t>(writeTimeHigh) << 32) | writeTimeLow);
        m_crcCache.SaveCacheFile(m_packageName, m_cacheFolder);
    }
    ++m_filesProcessed;
    m_bytesSkipped += bytes;
}

// The total is made of finished files only; the bytes of the current one go to m_bytesCurrentFile
// and move just the file's own percentage. With 300 bytes downloaded and 100 skipped out of 1000
// the total is 40.
void Patcher::OnFileDownloadProgress(const char*, const char* targetPath, uint32_t bytes, uint32_t size, uint32_t) {
    if (m_state == PS_ListDownloading) return;
    m_bytesCurrentFile = bytes;
    const uint32_t total =
        m_state == PS_FilesDownloading ? Percent(m_bytesDownloaded + m_bytesSkipped, m_bytesToDownload) : 0;
    OnPatchTotalProgress(total);
    const uint32_t percent = Percent(bytes, size);
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnFileDownloadProgress", "Download Progress %s %2d%%", targetPath,
           static_cast<int>(percent));
    OnPatchFileProgress(targetPath, percent);
}

int Patcher::OnFileDownloaded(const char*, const char* targetPath, uint32_t kind, uint32_t bytes, uint32_t crc,
                              uint32_t bytesReceived, uint32_t writeTimeLow, uint32_t writeTimeHigh,
                              uint32_t nameHash) {
    if (m_state == PS_ListDownloading) {
        m_latestList.TakeFile(targetPath, bytes, crc);
        m_latestList.SetTimeStamp(QV_OS::GetWallTimeMs() / 1000);
        ++m_filesProcessed;
        m_filesAltered = 1;
        return 1;
    }
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnFileDownloaded", "Done downloading  %s", targetPath);
    OnPatchFileDone(targetPath);
    // A finished file clears the count, so the limits in OnFileDownloadFailed() apply to failures
    // in a row, across files.
    m_consecutiveFailures = 0;
    if (m_mode == kModeVersionFile) EraseStoredVersion(m_packageName);
    // A byte range is kept out of the cache: its name hash is really the segment's offset.
    if (m_mode == kModeLatestListCache && kind != HttpFileRequest::kByteRange) {
        m_crcCache.Add(nameHash, bytes, crc, (static_cast<uint64_t>(writeTimeHigh) << 32) | writeTimeLow);
        m_crcCache.SaveCacheFile(m_packageName, m_cacheFolder);
    }
    ++m_filesProcessed;
    ++m_filesAltered;
    m_bytesDownloaded += bytesReceived;
    m_totalBytesDownloaded += bytesReceived;
    // What did not have to be received counts as skipped, so a file of 1000 bytes with 300
    // received adds 300 and 700, and the total still moves by 1000. The comparison keeps the
    // unsigned difference from wrapping when more was received than the file holds.
    m_bytesSkipped += bytes >= bytesReceived ? bytes - bytesReceived : 0;
    m_bytesCurrentFile = 0;
    return static_cast<int>(bytesReceived);
}

// The answer tells the client what to do with the request. Disk and file errors, and a failure of
// the list, stop it at once; only the code is stored here, and OnAllFilesProcessed() reports it
// when the client has run dry.
int Patcher::OnFileDownloadFailed(uint32_t failureCode, const char*, const char* targetPath, uint32_t bytes,
                                  uint32_t, uint32_t connectionFailures, uint32_t transferFailures,
                                  uint32_t fileFailures, uint32_t verificationFailures, uint32_t) {
    m_totalBytesDiscarded += bytes;
    m_bytesCurrentFile = bytes;
    if (failureCode == QVHttpFileClient::kFailDiskFull || failureCode == QVHttpFileClient::kFailFile ||
        m_state == PS_ListDownloading) {
        m_lastFailCode = failureCode;
        return UA_STOP;
    }
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnFileDownloadFailed", "Error downloading %s", targetPath);
    OnPatchFileFailed(targetPath, connectionFailures + transferFailures + fileFailures + verificationFailures);
    ++m_consecutiveFailures;
    // Two steps of patience: with a limit of 3, failures 1 to 3 resume the partial file, 4 to 6
    // start it afresh, and the 7th in a row fails the run.
    if (m_consecutiveFailures > 2 * m_failureLimit) {
        QV_LOG(LL_Error, kCategory, "Patcher::OnFileDownloadFailed", "Patch failed - Error downloading file");
        Fail(kCodeDownload, m_bytesDownloaded, m_bytesSkipped);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return UA_STOP;
    }
    // The wait blocks the thread that runs the callbacks, so the other sessions' indications wait
    // as well.
    if (m_retryDelayMs != 0) QV_OS::Sleep(m_retryDelayMs);
    return m_consecutiveFailures > m_failureLimit ? UA_RETRY_RESTART : UA_RETRY_RESUME;
}

// Called when no request is pending or in progress, which need not mean success: the state, the
// last failure code and the counters tell which end was reached.
void Patcher::OnAllFilesProcessed() {
    QV_LOG(LL_DebugMed, kCategory, "Patcher::OnAllFilesProcessed", "Patcher::OnAllFilesProcessed m_lastFailCode = %d",
           static_cast<int>(m_lastFailCode));
    // Tested first, since these errors can end both the list and the package download and a new
    // connection would not cure them.
    if (m_lastFailCode == QVHttpFileClient::kFailDiskFull || m_lastFailCode == QVHttpFileClient::kFailFile) {
        const uint32_t code = m_lastFailCode == QVHttpFileClient::kFailDiskFull ? kCodeDiskFull : kCodeFileLocked;
        Fail(code, m_bytesDownloaded, m_bytesSkipped);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return;
    }
    if (m_state == PS_ListDownloading) {
        // The callbacks raise this count only for a list they took over, so 0 means that the
        // download failed.
        if (m_filesProcessed != 0) {
            QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "Latest file list downloaded");
            if (m_latestList.Load()) {
                // The list itself was counted as a processed file. The totals are cleared before
                // the package work is posted, because its end is found by comparing this count
                // with m_filesQueued.
                ZeroTotals();
                m_latestVersion = m_latestList.GetVersion();
                OnLatestFileListReady();
                PostTransition(ACT_PackageWork, PS_FilesDownloading);
            } else {
                QV_LOG(LL_Error, kCategory, "Patcher::OnAllFilesProcessed", "Patch failed - Error processing latest build list");
                Fail(kCodeListLoad);
                PostTransition(ACT_StopPatcher, PS_Stopping);
            }
            return;
        }
        QV_LOG(LL_Error, kCategory, "Patcher::OnAllFilesProcessed",
               "Patch failed - Error downloading the Latest Build List file");
        // One more try with a new connection. The client is stopped and emptied first, so the next
        // attempt starts without requests left from this one.
        if (m_listRequests < 2) {
            QVHttpFileClient::Stop();
            QVHttpFileClient::Clear();
            PostTransition(ACT_ConnectPatchServer, PS_Connecting);
            return;
        }
        // 14 stands unless the stored code names a more exact cause. The tests look at one
        // variable, so at most one of them applies.
        uint32_t code = 14;
        if (m_lastFailCode == QVHttpFileClient::kFailConnect) code = 13;
        if (m_lastFailCode == QVHttpFileClient::kFailNameNotResolved) code = 12;
        if (m_lastFailCode == QVHttpFileClient::kFailMismatch) code = 15;
        Fail(code);
        PostTransition(ACT_StopPatcher, PS_Stopping);
        return;
    }
    // A file that was given up is not counted as processed, so the numbers differ and no
    // completion is reported. Disk and file errors were dealt with above, and the failure limit
    // has already failed the run in its callback.
    if (m_state == PS_FilesDownloading && m_mode != kModeVersionFile && m_filesProcessed == m_filesQueued) {
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "All files processed");
        m_currentVersion = m_latestVersion;
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "Patch completed");
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Pacakge name: %s", m_packageName.c_str());
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Files altered:          %9u", m_filesAltered);
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Bytes to download:      %9llu",
               static_cast<unsigned long long>(m_bytesToDownload));
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Bytes downloaded:       %9llu",
               static_cast<unsigned long long>(m_bytesDownloaded));
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Bytes skipped:          %9llu",
               static_cast<unsigned long long>(m_bytesSkipped));
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Total bytes downloaded: %9llu",
               static_cast<unsigned long long>(m_totalBytesDownloaded));
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "   Total bytes discarded:  %9llu",
               static_cast<unsigned long long>(m_totalBytesDiscarded));
        QV_LOG(LL_Status, kCategory, "Patcher::OnAllFilesProcessed", "Patch result: %s %u %llu %llu %llu %llu",
               m_packageName.c_str(), m_filesAltered, static_cast<unsigned long long>(m_bytesToDownload),
               static_cast<unsigned long long>(m_bytesDownloaded), static_cast<unsigned long long>(m_bytesSkipped),
               static_cast<unsigned long long>(m_totalBytesDownloaded));
        OnPatchCompleted(m_filesAltered, m_bytesDownloaded, m_bytesSkipped);
        PostTransition(ACT_StopPatcher, PS_Stopping);
    }
}
