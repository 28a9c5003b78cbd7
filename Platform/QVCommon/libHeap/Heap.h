#pragma once
// The debug heap: an opt-in allocator for finding leaks and memory errors.
//
// It never replaces the global allocator; only code that calls Heap::Allocate
// or Heap::GuardAllocate goes through it. Every tracked allocation is charged
// to one of 256 memory banks. The tracking mode decides what a block carries:
//   0  a plain header (size only; no bank accounting),
//   1  a light header (bank, size, two return addresses),
//   2  a full header (allocation id, time, up to 8 return addresses) and a
//      place in its bank's list of live blocks.
// Banks count live bytes, header overhead and blocks, and keep per call site
// the number of news and deletes. Guard allocations sit against an
// inaccessible page (after the block in guard mode 1, before it otherwise),
// so that an overrun or underrun faults at once; released guard memory stays
// inaccessible for a while (a quarantine), so that use after free faults too.
//
// Reports: Heap::Dump copies the banks' state into a Report (each bank's lock
// is held only while copying, symbols are resolved afterwards); the three
// report functions turn a Report into text. The heap report server
// (HeapServer.h) serves them to a remote tool.
//
// Threads: every function may be called from any thread. Bank counters are
// atomic, each bank's call sites and block list are guarded by the bank's
// lock, the guard allocator has one lock of its own.
//
// Failure: allocations throw Heap::OutOfMemory when memory cannot be had
// (also for sizes whose header would not fit); Heap::GuardFree throws
// Heap::ProtectionError when pages cannot be made inaccessible again.
// Block headers are 16-byte multiples, so user blocks keep malloc's alignment;
// in guard mode 1 a block ends exactly on a page boundary and is aligned only
// as far as its size allows.

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace Heap {

inline constexpr int kBankCount = 256;
inline constexpr int kMaxStackDepth = 8;

class OutOfMemory : public std::bad_alloc {
public:
    const char* what() const noexcept override;
};

class ProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Process-wide modes (all 0 at start, stack depth 8). The heap server
// refuses modes above the last meaningful ones.
inline constexpr int kLastTrackingMode = 2;
inline constexpr int kLastGuardMode = 1;
void SetTrackingMode(int mode);
int GetTrackingMode();
void SetGuardMode(int mode);
int GetGuardMode();
// Clamped to 0..8; applies to full-mode allocations.
void SetStackDepth(int depth);
int GetStackDepth();
// The id of the latest full-mode allocation (0 before the first).
uint32_t GetAllocationId();

// A tracked block of `size` bytes charged to `bank`, as the tracking mode says.
void* Allocate(std::size_t size, uint8_t bank);
// Frees a block of Heap::Allocate; false (and nothing freed) for any other pointer.
bool Free(void* pointer);

void* GuardAllocate(std::size_t size);
// Releases a block of Heap::GuardAllocate; a pointer without a guard header is
// left alone (and logged).
void GuardFree(void* pointer);

// True when the word before `pointer` is the magic of a plain, light or full header.
bool IsHeapBlock(const void* pointer);
// The size recorded in a plain, light or full header; 0 for any other pointer.
uint32_t GetBlockSize(const void* pointer);

// Names of banks 1 to 9; null for every other bank.
const char* GetBankName(uint8_t bank);
// Live user bytes of the bank; bank 0 gives the sum over all banks.
uint32_t GetBankUsage(uint8_t bank);
uint32_t GetBankOverhead(uint8_t bank);
uint32_t GetBankAllocations(uint8_t bank);
// Limits are kept for the reports only; they are never enforced.
bool SetBankLimit(uint8_t bank, uint32_t limit);
uint32_t GetBankLimit(uint8_t bank);

// Guard allocator figures: bytes of the spans in use, bytes in quarantine.
std::size_t GetGuardBytesInUse();
std::size_t GetGuardBytesQuarantined();

// What Heap::Dump collects. Addresses are full-width; `file` is empty and
// `line` 0 where the address could not be resolved.
struct Frame {
    uint64_t address = 0;
    std::string file;
    int32_t line = 0;
};

struct CallSite {
    uint64_t address = 0;
    uint32_t news = 0;
    uint32_t deletes = 0;
    uint32_t bytes = 0;
    std::string file;
    int32_t line = 0;
};

// One live full-mode block; frames end at the first zero address.
struct BlockRecord {
    uint32_t id = 0;
    uint64_t address = 0;
    uint32_t time = 0;
    uint32_t size = 0;
    Frame frames[kMaxStackDepth];
};

struct BankReport {
    uint32_t index = 0;
    uint32_t bytes = 0;
    uint32_t overhead = 0;
    uint32_t allocations = 0;
    uint32_t limit = 0;
    std::vector<CallSite> callSites;  // in address order
    std::vector<BlockRecord> blocks;  // newest first
};

struct Report {
    std::vector<BankReport> banks;
};

// Collects every bank (bank 0) or the one bank that has live bytes or live
// full-mode blocks into `report`; returns the live bytes of the banks collected.
uint32_t Dump(Report& report, uint8_t bank);

// The report texts, appended to `out`.
void AllocationReport(std::string& out, const Report& report);
// Also compares each bank's per-address counts with the previous usage report
// of that bank and remembers the new ones (process-wide).
void UsageReport(std::string& out, const Report& report);
void HistoricalReport(std::string& out, const Report& report);

// Writes `text` to "<program path>.mem_dump.YYMMDD.hhmmss.txt", or, when that
// file exists, to the first free "...hhmmss-N.txt"; never over another
// dump. True when written.
bool WriteDumpFile(const std::string& text);
// Replaces the program path in the dump file name (empty restores it).
void SetDumpFileBase(const std::string& base);
// Starts a "Heap::DumpThread" that dumps every bank and writes the historical
// report with Heap::WriteDumpFile; false when the thread could not start or
// a dump thread runs already (one dump at a time).
bool StartDumpThread();
// True from a dump thread's start until its kernel thread is gone.
bool DumpThreadRunning();

// The process's heap report server (HeapServer.h). Start does nothing and
// returns true while a server runs; it returns false when the address cannot
// be bound or the server thread cannot start.
bool StartHeapServer(const char* address, uint16_t port);
bool StopHeapServer();
// The port the running server listens on (useful after asking for port 0); 0 without a server.
uint16_t GetHeapServerPort();

}  // namespace Heap
