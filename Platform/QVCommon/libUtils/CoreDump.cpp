/*
 * Writes an ELF core file of the running process. WriteCoreDump maps a Scratch, lists the
 * process's mappings in it, picks the memory ranges to keep and builds the notes. After that it
 * writes the ELF header, the program headers, the notes, padding and the memory itself, front to
 * back without seeking. The file offsets in the headers are computed before any data is written,
 * so each later step must write exactly the number of bytes announced. FillCrashedThreadState runs
 * earlier, on the crashed thread, and supplies the registers and signal data that go into the
 * notes.
 */
#include "Platform/QVCommon/libUtils/CoreDump.h"

#include "Platform/QVCommon/libUtils/MemoryMaps.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Anonymous memory larger than this is a reservation (a sanitizer's shadow,
// a huge arena) rather than data; even a full dump leaves it out.
constexpr uint64_t kLargestAnonymousRange = 1ull << 30;
// A stack pointer that sits in the guard page below its stack (a stack
// overflow) finds its stack within this distance above it.
constexpr uint64_t kStackSearchDistance = 1ull << 20;
// These limits fix the size of Scratch at compile time. Mappings and ranges beyond them are left
// out, and the dump is still written.
constexpr int kMaxMappings = 16384;
constexpr int kMaxRanges = 32768;
constexpr size_t kNamePoolSize = 2u << 20;
constexpr size_t kNoteBufferSize = 1u << 20;
constexpr size_t kCopyBufferSize = 1u << 20;

// One line of the process's memory map. The path is held as an offset into Scratch::names, so the
// entry has a fixed size and needs no allocation.
struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    uint32_t flags;
    int32_t name;  // offset into the name pool, -1 for none
};

// A piece of memory to copy, half-open. After SelectRanges the ranges are sorted and disjoint, and
// each becomes one PT_LOAD segment.
struct Range {
    uint64_t start;
    uint64_t end;
    uint32_t flags;
};

// Work memory of one dump, mapped for the call so that no heap is touched.
struct Scratch {
    Mapping mappings[kMaxMappings];
    int mappingCount;
    Range ranges[kMaxRanges];
    int rangeCount;
    char names[kNamePoolSize];
    size_t namesUsed;
    uint8_t notes[kNoteBufferSize];
    size_t notesUsed;
    // Shared work space: BuildNotes assembles the file list here, then WriteZeros and WriteMemory
    // reuse it. Its content doesn't outlive the next of these steps.
    uint8_t copy[kCopyBufferSize];
};

// Held for the whole of WriteCoreDump, so a second caller waits until the first dump is finished.
std::mutex g_dumpLock;

uint64_t PageSize() {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Both roundings rely on the page size being a power of two. With 4096-byte pages 0x12345 goes
// down to 0x12000 and up to 0x13000, while 0x12000 stays as it is in both.
uint64_t PageDown(uint64_t value) { return value & ~(PageSize() - 1); }
uint64_t PageUp(uint64_t value) { return (value + PageSize() - 1) & ~(PageSize() - 1); }

// The kernel puts its own names in brackets, such as [heap] or [stack]; a name without a leading
// bracket is taken as a file path.
bool IsFileMapping(const Scratch& s, const Mapping& m) {
    return m.name >= 0 && s.names[m.name] != '[';
}

bool HasName(const Scratch& s, const Mapping& m, const char* name) {
    return m.name >= 0 && std::strcmp(s.names + m.name, name) == 0;
}

bool IsSpecial(const Scratch& s, const Mapping& m) {
    // Kernel pages that reading through /proc/self/mem refuses or that mean
    // nothing in a dump.
    return HasName(s, m, "[vvar]") || HasName(s, m, "[vsyscall]") || HasName(s, m, "[vvar_vclock]");
}

// Bracketed mappings count as anonymous too, so the heap and the main thread's stack belong to a
// full dump.
bool IsAnonymous(const Scratch& s, const Mapping& m) {
    return m.name < 0 || !IsFileMapping(s, m);
}

void ReadMappings(Scratch& s) {
    MemoryMapReader reader;
    MemoryMapping entry;
    s.mappingCount = 0;
    s.namesUsed = 0;
    while (s.mappingCount < kMaxMappings && reader.Next(entry)) {
        Mapping& m = s.mappings[s.mappingCount++];
        m.start = entry.start;
        m.end = entry.end;
        m.offset = entry.offset;
        m.flags = entry.flags;
        m.name = -1;
        const size_t length = std::strlen(entry.path);
        // The terminating null is stored as well, because the names are later read as C strings. A
        // path that no longer fits leaves name at -1, and the mapping is then treated as unnamed.
        if (length > 0 && s.namesUsed + length + 1 <= kNamePoolSize) {
            m.name = static_cast<int32_t>(s.namesUsed);
            std::memcpy(s.names + s.namesUsed, entry.path, length + 1);
            s.namesUsed += length + 1;
        }
    }
}

// The end address is exclusive, so an address equal to a mapping's end belongs to the next one, if
// that is adjacent. Returns null for an unmapped address; the pointer refers into the scratch
// table.
const Mapping* FindMapping(const Scratch& s, uint64_t address) {
    for (int i = 0; i < s.mappingCount; ++i) {
        if (address >= s.mappings[i].start && address < s.mappings[i].end) {
            return &s.mappings[i];
        }
    }
    return nullptr;
}

// Empty ranges are dropped here, so callers may pass the result of clipping unchecked. Overlaps
// are allowed until SelectRanges merges them.
void AddRange(Scratch& s, uint64_t start, uint64_t end, uint32_t flags) {
    if (start >= end || s.rangeCount >= kMaxRanges) {
        return;
    }
    s.ranges[s.rangeCount++] = Range{start, end, flags};
}

// Adds the pages that hold [address, address + length), clipped to the
// readable mapping that holds the address.
void AddPagesAround(Scratch& s, uint64_t address, uint64_t length) {
    const Mapping* m = FindMapping(s, address);
    if (m == nullptr || (m->flags & MemoryMapping::kRead) == 0 || IsSpecial(s, *m)) {
        return;
    }
    const uint64_t start = std::max(PageDown(address), m->start);
    // An object may cross a page border: address 0x5ff0 with length 0x20 gives 0x5000 to 0x7000.
    // The minimum length of 1 matters for a length of 0 at a page start, where rounding up would
    // otherwise give an empty range.
    const uint64_t end = std::min(PageUp(address + std::max<uint64_t>(length, 1)), m->end);
    AddRange(s, start, end, m->flags);
}

// Stacks grow downwards, so the callers' frames lie between the stack pointer and the end of the
// mapping. With a stack pointer of 0x7ffd1050 the red zone starts at 0x7ffd0fd0, and the copy
// begins at page 0x7ffd0000.
void AddStack(Scratch& s, uint64_t stackPointer) {
    // Below the stack pointer lies the red zone, which a leaf function may use.
    const uint64_t low = stackPointer > 128 ? stackPointer - 128 : 0;
    const Mapping* m = FindMapping(s, low);
    if (m != nullptr && (m->flags & MemoryMapping::kRead) != 0) {
        AddRange(s, PageDown(low), m->end, m->flags);
        return;
    }
    // The stack pointer has left its stack (an overflow into the guard page):
    // take the nearest readable mapping above it.
    const Mapping* above = nullptr;
    for (int i = 0; i < s.mappingCount; ++i) {
        const Mapping& candidate = s.mappings[i];
        if (candidate.start > stackPointer && (candidate.flags & MemoryMapping::kRead) != 0 &&
            (above == nullptr || candidate.start < above->start)) {
            above = &candidate;
        }
    }
    // The distance limit keeps an unrelated mapping far above from being taken for the stack. A
    // start 0x10 bytes above the stack pointer is accepted, one 2 MiB above is not.
    if (above != nullptr && above->start - stackPointer <= kStackSearchDistance) {
        AddRange(s, above->start, above->end, above->flags);
    }
}

void AddLoadedModules(Scratch& s) {
    // The dynamic linker's list of modules (r_debug and its link_map chain,
    // each module's name and dynamic section): gdb reads it from the dump to
    // learn which libraries were loaded where.
    AddPagesAround(s, reinterpret_cast<uint64_t>(&_r_debug), sizeof(_r_debug));
    // The list is read from a crashed process and may be damaged; the count ends the walk even if
    // the chain has become a loop.
    int guard = 0;
    for (const link_map* map = _r_debug.r_map; map != nullptr && guard < 4096;
         map = map->l_next, ++guard) {
        AddPagesAround(s, reinterpret_cast<uint64_t>(map), sizeof(*map));
        if (map->l_name != nullptr) {
            AddPagesAround(s, reinterpret_cast<uint64_t>(map->l_name), std::strlen(map->l_name) + 1);
        }
        if (map->l_ld != nullptr) {
            // Counts the entries including the closing DT_NULL, which a reader needs to find the
            // end. With 25 tags before it the loop stops at 26, which makes 416 bytes of 16 each.
            uint64_t entries = 1;
            while (entries < 4096 && map->l_ld[entries - 1].d_tag != DT_NULL) {
                ++entries;
            }
            AddPagesAround(s, reinterpret_cast<uint64_t>(map->l_ld), entries * sizeof(ElfW(Dyn)));
        }
    }
}

// Collects ranges generously and in no particular order: the same page may be added as a file's
// first page, as part of a data segment and again for the module list. The last part of the method
// removes these overlaps, so new sources of ranges must be added before the sort.
void SelectRanges(Scratch& s, const CrashedThreadState& thread, CoreDumpContent content,
                  const uint8_t* auxv, size_t auxvSize) {
    s.rangeCount = 0;
    for (int i = 0; i < s.mappingCount; ++i) {
        const Mapping& m = s.mappings[i];
        if ((m.flags & MemoryMapping::kRead) == 0 || IsSpecial(s, m)) {
            continue;
        }
        const bool file = IsFileMapping(s, m);
        if (HasName(s, m, "[vdso]")) {
            AddRange(s, m.start, m.end, m.flags);
        } else if (file && m.offset == 0) {
            // The file's first page: ELF header, program headers and build id.
            AddRange(s, m.start, std::min(m.end, m.start + PageSize()), m.flags);
        }
        // Private writable pages may differ from the file, so they have to be in the dump. Shared
        // ones write through to the file and are left out.
        if (file && (m.flags & MemoryMapping::kWrite) != 0 && (m.flags & MemoryMapping::kShared) == 0) {
            // An unnamed writable mapping that starts exactly where a file mapping ends is taken
            // as the part of a data segment that has no bytes in the file. It holds global
            // variables, so it is kept in the small dump too.
            AddRange(s, m.start, m.end, m.flags);  // a data segment
        } else if (!file && (m.flags & MemoryMapping::kWrite) != 0 && m.name < 0 && i > 0 &&
                   s.mappings[i - 1].end == m.start && IsFileMapping(s, s.mappings[i - 1]) &&
                   m.end - m.start <= kLargestAnonymousRange) {
            AddRange(s, m.start, m.end, m.flags);  // the zero-filled rest of a data segment
        } else if (content == CoreDumpContent::kFullMemory && IsAnonymous(s, m) &&
                   m.end - m.start <= kLargestAnonymousRange) {
            // Reached in a full dump for the heap, the stacks and other anonymous memory, writable
            // or not, up to the size limit.
            AddRange(s, m.start, m.end, m.flags);
        }
    }
    AddStack(s, thread.registers.rsp);
    AddLoadedModules(s);
    // The auxiliary vector is a list of 16-byte pairs of type and value; an incomplete pair at the
    // end is ignored. AT_PHDR holds the address of the program's own program headers, whose page
    // is kept.
    for (size_t at = 0; at + 16 <= auxvSize; at += 16) {
        uint64_t type;
        uint64_t value;
        std::memcpy(&type, auxv + at, 8);
        std::memcpy(&value, auxv + at + 8, 8);
        if (type == AT_PHDR) {
            AddPagesAround(s, value, 1);
        }
    }

    // Sort and make the ranges disjoint, joining neighbours with equal rights.
    std::sort(s.ranges, s.ranges + s.rangeCount,
              [](const Range& a, const Range& b) { return a.start < b.start; });
    // Compacts the array in place; out can't overtake i, so no unread range is overwritten.
    int out = 0;
    for (int i = 0; i < s.rangeCount; ++i) {
        Range r = s.ranges[i];
        if (out > 0) {
            Range& last = s.ranges[out - 1];
            // With equal flags, 0x1000-0x3000 followed by 0x2000-0x5000 is first cut to
            // 0x3000-0x5000 and then joined into 0x1000-0x5000. A range that lies wholly inside
            // the last one, such as 0x1000-0x2000, becomes empty and is skipped.
            if (r.start < last.end) {
                r.start = last.end;
            }
            if (r.start >= r.end) {
                continue;
            }
            if (r.start == last.end && r.flags == last.flags) {
                last.end = r.end;
                continue;
            }
        }
        s.ranges[out++] = r;
    }
    s.rangeCount = out;
}

// Reads a small file whole into a buffer; returns the length read.
size_t ReadSmallFile(const char* path, void* buffer, size_t capacity) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t length = 0;
    // A read from /proc may return less than was asked for, so the loop goes on until the end of
    // the file, an error or a full buffer. Longer files are cut, and no terminator is added:
    // callers that need one pass a zeroed buffer and one byte less than its size.
    while (length < capacity) {
        const ssize_t got = ::read(fd, static_cast<char*>(buffer) + length, capacity - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    return length;
}

// Appends ELF notes to Scratch::notes one after another. Creating a writer discards the notes
// already there.
class NoteWriter {
public:
    explicit NoteWriter(Scratch& s) : m_s(s) { m_s.notesUsed = 0; }

    // A note is a 12-byte header, the name and the data, the last two padded to 4 bytes. For
    // "CORE" and 128 bytes of data that is 12 + 8 + 128 = 148 bytes, while the header states the
    // unpadded sizes 5 and 128.
    void Add(const char* name, uint32_t type, const void* desc, size_t size) {
        const uint32_t nameSize = static_cast<uint32_t>(std::strlen(name) + 1);
        const size_t needed = sizeof(Elf64_Nhdr) + Align4(nameSize) + Align4(size);
        // A note that doesn't fit is left out whole, so the list stays readable up to its end.
        if (m_s.notesUsed + needed > kNoteBufferSize) {
            return;
        }
        Elf64_Nhdr header{};
        header.n_namesz = nameSize;
        header.n_descsz = static_cast<uint32_t>(size);
        header.n_type = type;
        uint8_t* out = m_s.notes + m_s.notesUsed;
        std::memset(out, 0, needed);
        std::memcpy(out, &header, sizeof(header));
        std::memcpy(out + sizeof(header), name, nameSize);
        std::memcpy(out + sizeof(header) + Align4(nameSize), desc, size);
        m_s.notesUsed += needed;
    }

private:
    static size_t Align4(size_t value) { return (value + 3) & ~static_cast<size_t>(3); }
    Scratch& m_s;
};

// NT_PRSTATUS goes first because a debugger assigns the register notes after it to the thread it
// names. The order of the process-wide notes matters less.
void BuildNotes(Scratch& s, const CrashedThreadState& thread, const uint8_t* auxv, size_t auxvSize) {
    NoteWriter notes(s);

    siginfo_t info;
    std::memcpy(&info, thread.signalInfo, sizeof(info));

    elf_prstatus status{};
    status.pr_info.si_signo = thread.signal;
    status.pr_info.si_code = info.si_code;
    status.pr_info.si_errno = info.si_errno;
    status.pr_cursig = static_cast<short>(thread.signal);
    status.pr_pid = static_cast<pid_t>(thread.threadId);
    status.pr_ppid = getppid();
    status.pr_pgrp = getpgrp();
    status.pr_sid = getsid(0);
    // The registers are copied as one block of 27 values, 216 bytes. The check covers the size
    // only; the order of the fields in CpuRegisters must match the kernel's as well.
    static_assert(sizeof(status.pr_reg) == sizeof(CpuRegisters));
    std::memcpy(&status.pr_reg, &thread.registers, sizeof(CpuRegisters));
    status.pr_fpvalid = thread.hasFloatingPoint ? 1 : 0;
    notes.Add("CORE", NT_PRSTATUS, &status, sizeof(status));

    elf_prpsinfo process{};
    process.pr_state = 0;
    process.pr_sname = 'R';
    process.pr_uid = getuid();
    process.pr_gid = getgid();
    process.pr_pid = getpid();
    process.pr_ppid = getppid();
    process.pr_pgrp = getpgrp();
    process.pr_sid = getsid(0);
    char comm[32] = {};
    size_t length = ReadSmallFile("/proc/self/comm", comm, sizeof(comm) - 1);
    // The kernel ends the name with a newline, which doesn't belong in the note.
    while (length > 0 && (comm[length - 1] == '\n' || comm[length - 1] == '\0')) {
        comm[--length] = '\0';
    }
    std::memcpy(process.pr_fname, comm, std::min(length, sizeof(process.pr_fname) - 1));
    char arguments[sizeof(process.pr_psargs)] = {};
    length = ReadSmallFile("/proc/self/cmdline", arguments, sizeof(arguments) - 1);
    // The arguments are separated by null bytes, which would end the text after the program name.
    // "prog", "-x" becomes "prog -x " here, and the loop below takes off the last space.
    for (size_t i = 0; i < length; ++i) {
        if (arguments[i] == '\0') {
            arguments[i] = ' ';
        }
    }
    while (length > 0 && arguments[length - 1] == ' ') {
        arguments[--length] = '\0';
    }
    std::memcpy(process.pr_psargs, arguments, sizeof(process.pr_psargs) - 1);
    notes.Add("CORE", NT_PRPSINFO, &process, sizeof(process));

    if (thread.hasFloatingPoint) {
        notes.Add("CORE", NT_FPREGSET, thread.floatingPoint, sizeof(thread.floatingPoint));
    }
    notes.Add("CORE", NT_SIGINFO, thread.signalInfo, sizeof(thread.signalInfo));
    if (auxvSize > 0) {
        notes.Add("CORE", NT_AUXV, auxv, auxvSize);
    }

    // The mapped files: count, page size, then (start, end, offset in pages)
    // per mapping, then the names. Built in the copy buffer.
    uint64_t* words = reinterpret_cast<uint64_t*>(s.copy);
    // Allows 524288 / 24 = 21845 entries, more than kMaxMappings, and reserves at least about half
    // the buffer for the names.
    const size_t maxEntries = (kCopyBufferSize / 2) / (3 * sizeof(uint64_t));
    size_t count = 0;
    for (int i = 0; i < s.mappingCount && count < maxEntries; ++i) {
        if (IsFileMapping(s, s.mappings[i])) {
            ++count;
        }
    }
    words[0] = count;
    words[1] = PageSize();
    size_t entry = 0;
    // The names start behind the complete table, which is why the files are counted first. For two
    // files that is (2 + 6) * 8 = byte 64.
    size_t nameAt = (2 + 3 * count) * sizeof(uint64_t);
    for (int i = 0; i < s.mappingCount && entry < count; ++i) {
        const Mapping& m = s.mappings[i];
        if (!IsFileMapping(s, m)) {
            continue;
        }
        const char* name = s.names + m.name;
        const size_t nameSize = std::strlen(name) + 1;
        if (nameAt + nameSize > kCopyBufferSize) {
            break;
        }
        words[2 + 3 * entry] = m.start;
        words[3 + 3 * entry] = m.end;
        // Stored in units of the page size given in words[1]: offset 0x3000 becomes 3 with
        // 4096-byte pages.
        words[4 + 3 * entry] = m.offset / PageSize();
        std::memcpy(s.copy + nameAt, name, nameSize);
        nameAt += nameSize;
        ++entry;
    }
    // The count was stored before the names were known to fit. If they ran out of room, the table
    // would promise more entries than it has, so the note is omitted.
    if (entry == count) {
        notes.Add("CORE", NT_FILE, s.copy, nameAt);
    }
}

bool WriteAll(int fd, const void* data, size_t size) { return QV_OS::WriteAll(fd, data, size) == size; }

bool WriteZeros(int fd, uint64_t size, Scratch& s) {
    // One cleared buffer serves all chunks: 2.5 MiB of zeros clears 1 MiB once and writes it as 1,
    // 1 and 0.5 MiB.
    std::memset(s.copy, 0, std::min<uint64_t>(size, kCopyBufferSize));
    while (size > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, kCopyBufferSize));
        if (!WriteAll(fd, s.copy, chunk)) {
            return false;
        }
        size -= chunk;
    }
    return true;
}

// Copies [start, end) of our own memory into the file; pages that can't be
// read are written as zeros.
bool WriteMemory(int fd, int memory, uint64_t start, uint64_t end, Scratch& s) {
    uint64_t at = start;
    while (at < end) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(end - at, kCopyBufferSize));
        // In /proc/self/mem the file offset is the memory address. An unreadable page makes the
        // read fail or come back short instead of raising a signal.
        ssize_t got = ::pread(memory, s.copy, chunk, static_cast<off_t>(at));
        if (got == static_cast<ssize_t>(chunk)) {
            if (!WriteAll(fd, s.copy, chunk)) {
                return false;
            }
            at += chunk;
            continue;
        }
        // Some of the chunk is unreadable: go page by page.
        const uint64_t page = PageSize();
        // The slow path covers this chunk only, then large reads resume. One bad page in a 1 MiB
        // chunk costs 256 small reads, and the other 255 pages keep their content.
        const uint64_t chunkEnd = at + chunk;
        while (at < chunkEnd) {
            const size_t span = static_cast<size_t>(std::min(page - (at % page), chunkEnd - at));
            got = ::pread(memory, s.copy, span, static_cast<off_t>(at));
            if (got != static_cast<ssize_t>(span)) {
                // The full span is written even when nothing could be read. Skipping it would
                // shift all following memory away from the offsets in the program headers.
                std::memset(s.copy, 0, span);
            }
            if (!WriteAll(fd, s.copy, span)) {
                return false;
            }
            at += span;
        }
    }
    return true;
}

// Translates right by right, since the two sets of bits are defined independently. kShared has no
// ELF counterpart and is dropped.
uint32_t SegmentFlags(uint32_t mappingFlags) {
    uint32_t flags = 0;
    if (mappingFlags & MemoryMapping::kRead) flags |= PF_R;
    if (mappingFlags & MemoryMapping::kWrite) flags |= PF_W;
    if (mappingFlags & MemoryMapping::kExecute) flags |= PF_X;
    return flags;
}

}  // namespace

// Must run on the crashed thread itself: the thread id, ds, es and the thread pointer are read
// from the caller, while the other registers come from the interrupted context. Without a context
// those others stay zero, apart from the ss and orig_rax defaults set below.
void FillCrashedThreadState(CrashedThreadState& state, int signal, const void* signalInfo,
                            const void* userContext) {
    state.threadId = static_cast<uint32_t>(gettid());
    state.signal = signal;
    if (signalInfo != nullptr) {
        std::memcpy(state.signalInfo, signalInfo, sizeof(siginfo_t));
    } else {
        std::memset(state.signalInfo, 0, sizeof(state.signalInfo));
    }
    CpuRegisters& r = state.registers;
    r = CpuRegisters{};
    // The caller may reuse a state, so the flag is reset before it is known whether this context
    // has floating-point data.
    state.hasFloatingPoint = false;
    if (userContext != nullptr) {
        const auto* context = static_cast<const ucontext_t*>(userContext);
        const greg_t* g = context->uc_mcontext.gregs;
        r.r8 = static_cast<uint64_t>(g[REG_R8]);
        r.r9 = static_cast<uint64_t>(g[REG_R9]);
        r.r10 = static_cast<uint64_t>(g[REG_R10]);
        r.r11 = static_cast<uint64_t>(g[REG_R11]);
        r.r12 = static_cast<uint64_t>(g[REG_R12]);
        r.r13 = static_cast<uint64_t>(g[REG_R13]);
        r.r14 = static_cast<uint64_t>(g[REG_R14]);
        r.r15 = static_cast<uint64_t>(g[REG_R15]);
        r.rdi = static_cast<uint64_t>(g[REG_RDI]);
        r.rsi = static_cast<uint64_t>(g[REG_RSI]);
        r.rbp = static_cast<uint64_t>(g[REG_RBP]);
        r.rbx = static_cast<uint64_t>(g[REG_RBX]);
        r.rdx = static_cast<uint64_t>(g[REG_RDX]);
        r.rax = static_cast<uint64_t>(g[REG_RAX]);
        r.rcx = static_cast<uint64_t>(g[REG_RCX]);
        r.rsp = static_cast<uint64_t>(g[REG_RSP]);
        r.rip = static_cast<uint64_t>(g[REG_RIP]);
        r.eflags = static_cast<uint64_t>(g[REG_EFL]);
        // Four 16-bit selectors share this value. 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and
        // ss 0x2b.
        const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
        r.cs = segments & 0xffff;
        r.gs = (segments >> 16) & 0xffff;
        r.fs = (segments >> 32) & 0xffff;
        r.ss = (segments >> 48) & 0xffff;
        if (context->uc_mcontext.fpregs != nullptr) {
            std::memcpy(state.floatingPoint, context->uc_mcontext.fpregs, sizeof(state.floatingPoint));
            state.hasFloatingPoint = true;
        }
    }
    if (r.ss == 0) {
        r.ss = 0x2b;  // the user data segment; older kernels leave it out of the context
    }
    // The signal context has no slots for ds and es, so the current values are taken.
    uint16_t ds = 0;
    uint16_t es = 0;
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    r.ds = ds;
    r.es = es;
    r.orig_rax = ~0ull;  // not inside a system call
    // On x86-64 the thread pointer is the thread's fs base.
    r.fs_base = static_cast<uint64_t>(pthread_self());
}

bool WriteCoreDump(int fd, const CrashedThreadState& thread, CoreDumpContent content) {
    std::lock_guard<std::mutex> lock(g_dumpLock);
    // Scratch takes more than 5 MiB, far too much for a signal or thread stack. Fresh anonymous
    // memory is zeroed.
    void* scratchMemory = ::mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratchMemory == MAP_FAILED) {
        return false;
    }
    Scratch& s = *static_cast<Scratch*>(scratchMemory);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);

    uint8_t auxv[4096];
    const size_t auxvSize = ReadSmallFile("/proc/self/auxv", auxv, sizeof(auxv));

    // The order matters: the ranges and notes are both derived from the mapping table, and the
    // header sizes below need the final range count and note length.
    ReadMappings(s);
    SelectRanges(s, thread, content, auxv, auxvSize);
    BuildNotes(s, thread, auxv, auxvSize);

    const int segments = 1 + s.rangeCount;
    const uint64_t headersSize = sizeof(Elf64_Ehdr) + static_cast<uint64_t>(segments) * sizeof(Elf64_Phdr);
    const uint64_t notesOffset = headersSize;
    // Loaders and debuggers expect file offset and address to agree modulo the page size. The
    // ranges consist of whole pages, so aligning the first one aligns all. With 2 ranges the
    // headers take 64 + 3 * 56 = 232 bytes; 1000 bytes of notes then end at 1232, and the data
    // starts at 4096 after 2864 bytes of padding.
    const uint64_t dataOffset = PageUp(notesOffset + s.notesUsed);

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(segments < PN_XNUM ? segments : PN_XNUM);
    // From here on ok turns false at the first failed write and the remaining writes are skipped,
    // but the cleanup at the end still runs.
    bool ok = segments < PN_XNUM && WriteAll(fd, &header, sizeof(header));

    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = notesOffset;
    note.p_filesz = s.notesUsed;
    note.p_align = 4;
    ok = ok && WriteAll(fd, &note, sizeof(note));

    uint64_t offset = dataOffset;
    for (int i = 0; ok && i < s.rangeCount; ++i) {
        const Range& r = s.ranges[i];
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = SegmentFlags(r.flags);
        load.p_offset = offset;
        load.p_vaddr = r.start;
        // File size and memory size are equal because unreadable pages are written as zeros, not
        // left out.
        load.p_filesz = r.end - r.start;
        load.p_memsz = r.end - r.start;
        load.p_align = PageSize();
        ok = WriteAll(fd, &load, sizeof(load));
        offset += r.end - r.start;
    }
    ok = ok && WriteAll(fd, s.notes, s.notesUsed);
    ok = ok && WriteZeros(fd, dataOffset - (notesOffset + s.notesUsed), s);
    // Same order as the program headers above, whose offsets were summed up range by range.
    for (int i = 0; ok && i < s.rangeCount; ++i) {
        if (memory >= 0) {
            ok = WriteMemory(fd, memory, s.ranges[i].start, s.ranges[i].end, s);
        } else {
            ok = WriteZeros(fd, s.ranges[i].end - s.ranges[i].start, s);
        }
    }

    if (memory >= 0) {
        ::close(memory);
    }
    ::munmap(scratchMemory, sizeof(Scratch));
    // Without /proc/self/mem the file is complete in form but its memory is all zeros, so this
    // counts as a failure.
    return ok && memory >= 0;
}
