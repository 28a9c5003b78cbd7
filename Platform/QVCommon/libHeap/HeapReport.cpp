// The report texts of the debug heap and its dump file.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace Heap {

namespace {

constexpr char kDashes[] = "--------------------------\n";

// Formats into a stack buffer first, as vsnprintf returns the length the whole text needs even
// when it cuts it short. A length of 511 still fits in the 512 bytes with its terminating zero;
// 512 takes the longer path.
__attribute__((format(printf, 2, 3))) void AppendFormat(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof(buffer)) {
        out.append(buffer, static_cast<std::size_t>(length));
        return;
    }
    // A long file name: format again into a buffer of the right size.
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started anew before the
    // second pass.
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    // Drops the extra byte that only made room for vsnprintf's terminating zero; left in, it would
    // end up inside the report.
    longer.pop_back();
    out += longer;
}

void AppendBankLine(std::string& out, const BankReport& bank) {
    const char* name = GetBankName(static_cast<uint8_t>(bank.index));
    AppendFormat(out, "Memory Bank: %d (%s), Bytes: %u, Over: %u, Limit: %u, Alloc: %u\n",
                 static_cast<int>(bank.index), name != nullptr ? name : "", bank.bytes, bank.overhead, bank.limit,
                 bank.allocations);
    out += kDashes;
}

// Counts one usage report left per bank and address, compared by the next.
struct EarlierCount {
    uint32_t count = 0;
    std::string file;
    int32_t line = 0;
};

struct UsageDeltas {
    QVCriticalSection lock;
    std::map<uint32_t, std::map<uint64_t, EarlierCount>> banks;
};

// Allocated once and never deleted, so a report made while the process is exiting still finds the
// map and its lock alive.
UsageDeltas& Deltas() {
    static UsageDeltas* deltas = new UsageDeltas;
    return *deltas;
}

struct AddressUsage {
    uint32_t bytes = 0;
    uint32_t count = 0;
    std::string file;
    int32_t line = 0;
};

std::string& DumpFileBase() {
    static std::string* base = new std::string;
    return *base;
}

std::mutex& DumpFileBaseLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

namespace Internal {

// After this the next usage report of a bank has nothing to compare with and prints no DELTA
// REPORT section for it.
void ResetUsageDeltas() {
    UsageDeltas& deltas = Deltas();
    QVScopedLock lock(deltas.lock);
    deltas.banks.clear();
}

}  // namespace Internal

void AllocationReport(std::string& out, const Report& report) {
    out += "ALLOCATION REPORT:\n";
    for (const BankReport& bank : report.banks) {
        AppendBankLine(out, bank);
        for (const BlockRecord& record : bank.blocks) {
            AppendFormat(out, "   AllocID: %u, Addr: 0x%016" PRIx64 ", Time: %u MS, Bytes: %u\n", record.id,
                         record.address, record.time, record.size);
            for (const Frame& frame : record.frames) {
                // A zero address marks the end of the captured stack, so the frames after it are
                // skipped.
                if (frame.address == 0) break;
                if (!frame.file.empty())
                    AppendFormat(out, "      0x%016" PRIx64 " : %s:%d\n", frame.address, frame.file.c_str(),
                                 frame.line);
                else
                    AppendFormat(out, "      0x%016" PRIx64 "\n", frame.address);
            }
            out += kDashes;
        }
    }
}

// Totals bytes and blocks per code address, not per block. A block of 100 bytes with frames A and
// B adds 100 bytes and one allocation to both A and B, so the lines of a bank can add up to more
// than the bank's own total.
void UsageReport(std::string& out, const Report& report) {
    out += "USAGE REPORT:\n";
    UsageDeltas& deltas = Deltas();
    for (const BankReport& bank : report.banks) {
        AppendBankLine(out, bank);

        std::map<uint64_t, AddressUsage> usage;
        for (const BlockRecord& record : bank.blocks) {
            for (const Frame& frame : record.frames) {
                if (frame.address == 0) break;
                AddressUsage& entry = usage[frame.address];
                entry.bytes += record.size;
                entry.count += 1;
                entry.file = frame.file;
                entry.line = frame.line;
            }
        }
        std::vector<std::pair<uint64_t, const AddressUsage*>> byBytes;
        byBytes.reserve(usage.size());
        // Pointers into the map are enough here: map entries do not move, and usage is not changed
        // again before the lines are printed.
        for (const auto& [address, entry] : usage) byBytes.emplace_back(address, &entry);
        // The map yields its addresses in ascending order and the sort is stable, so addresses
        // with equal bytes stay in address order.
        std::stable_sort(byBytes.begin(), byBytes.end(),
                         [](const auto& a, const auto& b) { return a.second->bytes > b.second->bytes; });
        for (const auto& [address, entry] : byBytes) {
            if (!entry->file.empty())
                AppendFormat(out, "   Bytes: %u, Alloc: %u, 0x%016" PRIx64 " : %s:%d\n", entry->bytes, entry->count,
                             address, entry->file.c_str(), entry->line);
            else
                AppendFormat(out, "   Bytes: %u, Alloc: %u, 0x%016" PRIx64 "\n", entry->bytes, entry->count, address);
        }

        // Compare with the counts the previous usage report of this bank left,
        // then leave this report's counts for the next one.
        QVScopedLock lock(deltas.lock);
        auto earlier = deltas.banks.find(bank.index);
        if (earlier != deltas.banks.end()) {
            // The place points into the counts of the earlier report, so the changes must be
            // printed before those counts are cleared below.
            struct Change {
                uint64_t address;
                int64_t delta;
                const EarlierCount* place;
            };
            std::vector<Change> changes;
            for (const auto& [address, before] : earlier->second) {
                const auto now = usage.find(address);
                // The walk goes over the earlier addresses, and one without blocks now counts as
                // 0: 5 before and none now gives -5. Signed 64-bit arithmetic keeps such a drop
                // from wrapping round.
                const int64_t count = now != usage.end() ? now->second.count : 0;
                const int64_t delta = count - static_cast<int64_t>(before.count);
                if (delta != 0) changes.push_back(Change{address, delta, &before});
            }
            // Largest change first, whatever its sign: -7 comes before +3. Equal sizes stay in
            // address order.
            std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
                return (a.delta < 0 ? -a.delta : a.delta) > (b.delta < 0 ? -b.delta : b.delta);
            });
            out += "DELTA REPORT:\n";
            for (const Change& change : changes) {
                if (!change.place->file.empty())
                    AppendFormat(out, "   Delta Allocs: %d, 0x%016" PRIx64 " : %s:%d\n", static_cast<int>(change.delta),
                                 change.address, change.place->file.c_str(), change.place->line);
                else
                    AppendFormat(out, "   Delta Allocs: %d, 0x%016" PRIx64 "\n", static_cast<int>(change.delta),
                                 change.address);
            }
        }
        // Creates the bank's entry on its first usage report, which is why that report has no
        // delta section and the following one does. The lock is held from the comparison to here,
        // so no other report can replace the counts in between.
        std::map<uint64_t, EarlierCount>& counts = deltas.banks[bank.index];
        counts.clear();
        for (const auto& [address, entry] : usage) counts[address] = EarlierCount{entry.count, entry.file, entry.line};
    }
}

// Writes one comma-separated row per call site, the banks one after another. The address column is
// 18 wide for "0x" and 16 digits; 79 is only a minimum width, so a longer file name widens its
// row.
void HistoricalReport(std::string& out, const Report& report) {
    AppendFormat(out, "%18s,%10s,%10s,%10s,%10s,%79s\n", "Instr Addr", "# alloc", "# news", "# deletes", "# bytes",
                 "dl info");
    for (const BankReport& bank : report.banks) {
        for (const CallSite& site : bank.callSites) {
            // The "# alloc" column is what is still live: 10 news and 4 deletes give 6.
            AppendFormat(out, "0x%016" PRIx64 ",%10u,%10u,%10u,%10u,%79s:%d\n", site.address, site.news - site.deletes,
                         site.news, site.deletes, site.bytes, site.file.c_str(), site.line);
        }
    }
}

// Takes effect with the next dump; an empty base makes WriteDumpFile fall back to the program's
// path.
void SetDumpFileBase(const std::string& base) {
    std::lock_guard<std::mutex> lock(DumpFileBaseLock());
    DumpFileBase() = base;
}

// Builds the name from base and local time, creates the file and writes the text. True means that
// all pieces were written in full and that closing succeeded too.
bool WriteDumpFile(const std::string& text) {
    std::string path;
    {
        // The base is copied under the lock, so that the slow file work below does not hold up
        // SetDumpFileBase.
        std::lock_guard<std::mutex> lock(DumpFileBaseLock());
        path = DumpFileBase();
    }
    if (path.empty()) path = QV_OS::GetProgramPath();
    if (path.empty()) return false;

    const auto now = static_cast<time_t>(QV_OS::GetWallTimeMs() / 1000);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    char suffix[64];
    // The C library counts tm_year from 1900 and tm_mon from 0, so a tm_year of 124 prints as 24
    // and a tm_mon of 2 as 03.
    std::snprintf(suffix, sizeof(suffix), ".mem_dump.%02u%02u%02u.%02u%02u%02u.txt",
                  static_cast<unsigned>(local.tm_year % 100), static_cast<unsigned>(local.tm_mon + 1),
                  static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
    path += suffix;

    // A name taken (a dump in the same second) gets the first free counter;
    // the file is created only when new, so no dump overwrites another.
    const std::string stem = path.substr(0, path.size() - 4);  // without ".txt"
    QV_OS::FileHandle file = QV_OS::kInvalidFileHandle;
    for (unsigned counter = 1; counter < 100000; ++counter) {
        file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a taken name is worth another try; any other error ends the loop at once. After
        // "x.txt" come "x-1.txt", "x-2.txt" and so on.
        if (file >= 0 || errno != EEXIST) break;
        path = stem + "-" + std::to_string(counter) + ".txt";
    }
    if (file == QV_OS::kInvalidFileHandle) return false;
    bool written = true;
    // Written in pieces that fit the OS layer's 32-bit counts.
    for (std::size_t offset = 0; offset < text.size() && written;) {
        // At most 1 GiB at a time: a text of 2.5 GiB goes out as two full pieces and one of half a
        // GiB.
        const auto piece = static_cast<uint32_t>(std::min<std::size_t>(text.size() - offset, 1u << 30));
        written = QV_OS::WriteFile(file, text.data() + offset, piece) == piece;
        offset += piece;
    }
    // Closed before the result is judged, so the handle is given back after a failed write as
    // well.
    const bool closed = QV_OS::CloseFile(file) != 0;
    return written && closed;
}

}  // namespace Heap
