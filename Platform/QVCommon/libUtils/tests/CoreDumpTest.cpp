/*
 * Writes core dumps of the running test process and reads them back as ELF files. DumpFromHere
 * puts marker bytes on its stack, captures its own registers and dumps while its frame is live;
 * the fixture supplies a file in a temporary folder and hands back the values the dump should
 * show. CoreFile finds notes and memory through the ELF headers, so the tests can compare both
 * sides. One test has gdb read a dump, and another expects failure from a descriptor that cannot
 * be written.
 */
#include "Platform/QVCommon/libUtils/CoreDump.h"

#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/procfs.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A parsed core file.
class CoreFile {
public:
    explicit CoreFile(std::string bytes) : m_bytes(std::move(bytes)) {}

    // Reads the header in place, so the file must hold at least sizeof(Elf64_Ehdr) bytes.
    const Elf64_Ehdr& Header() const { return *reinterpret_cast<const Elf64_Ehdr*>(m_bytes.data()); }

    std::vector<Elf64_Phdr> Segments() const {
        std::vector<Elf64_Phdr> result(Header().e_phnum);
        std::memcpy(result.data(), m_bytes.data() + Header().e_phoff, result.size() * sizeof(Elf64_Phdr));
        return result;
    }

    // The description of the first note of a type, empty when there is none.
    std::string Note(uint32_t type) const {
        for (const Elf64_Phdr& segment : Segments()) {
            if (segment.p_type != PT_NOTE) {
                continue;
            }
            size_t at = segment.p_offset;
            const size_t end = segment.p_offset + segment.p_filesz;
            // A note is a 12-byte header, a name and a description, the last two padded to
            // multiples of 4. The name "CORE" has 5 bytes with its zero and takes (5 + 3) & ~3 =
            // 8, so its description starts 12 + 8 = 20 bytes after the note.
            while (at + sizeof(Elf64_Nhdr) <= end) {
                Elf64_Nhdr note;
                std::memcpy(&note, m_bytes.data() + at, sizeof(note));
                const size_t nameAt = at + sizeof(note);
                const size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
                if (note.n_type == type) {
                    // Takes the size without the padding, so that the tests can compare it exactly
                    // with the size of a structure.
                    return m_bytes.substr(descAt, note.n_descsz);
                }
                at = descAt + ((note.n_descsz + 3) & ~3u);
            }
        }
        return {};
    }

    // The dumped bytes at an address, when a segment holds all of them.
    std::optional<std::string> Memory(uint64_t address, size_t size) const {
        for (const Elf64_Phdr& segment : Segments()) {
            // The range must fit into one segment and into its p_filesz, the part with bytes in
            // the file. With p_vaddr 0x1000 and p_offset 0x200, address 0x1010 is read from file
            // offset 0x210.
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address + size <= segment.p_vaddr + segment.p_filesz) {
                return m_bytes.substr(segment.p_offset + (address - segment.p_vaddr), size);
            }
        }
        return std::nullopt;
    }

    // Counts the bytes stored in the file, not the address space that the segments describe.
    uint64_t LoadedBytes() const {
        uint64_t total = 0;
        for (const Elf64_Phdr& segment : Segments()) {
            if (segment.p_type == PT_LOAD) {
                total += segment.p_filesz;
            }
        }
        return total;
    }

    size_t Size() const { return m_bytes.size(); }

private:
    std::string m_bytes;
};

// What the dumping function saw of itself, kept as the expected values for the checks on the file.
struct DumpResult {
    bool written = false;
    uint64_t rip = 0;
    uint64_t rsp = 0;
    uint64_t markerAddress = 0;
};

constexpr char kStackMarker[] = "stack marker 7f3a9c";

// Captures its own context and writes the dump while its frame is still live,
// so that the dump shows this function called from the test.
__attribute__((noinline)) DumpResult DumpFromHere(int fd, CoreDumpContent content) {
    // Nothing in this function reads the marker back, so volatile is needed to keep the compiler
    // from dropping the stores.
    volatile char marker[sizeof(kStackMarker)];
    for (size_t i = 0; i < sizeof(kStackMarker); ++i) {
        marker[i] = kStackMarker[i];
    }
    ucontext_t context;
    // The saved instruction pointer is the return address of this call, so it lies in this
    // function and a debugger unwinds from here.
    getcontext(&context);
    auto state = std::make_unique<CrashedThreadState>();
    FillCrashedThreadState(*state, SIGSEGV, nullptr, &context);
    DumpResult result;
    result.rip = state->registers.rip;
    result.rsp = state->registers.rsp;
    result.markerAddress = reinterpret_cast<uint64_t>(&marker[0]);
    result.written = WriteCoreDump(fd, *state, content);
    asm volatile("" ::: "memory");
    return result;
}

class CoreDumpTest : public testing::Test {
protected:
    DumpResult Write(const std::string& name, CoreDumpContent content) {
        const std::string path = m_dir.File(name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // ASSERT_GE works only in functions that return void, so a failed open is recorded here
        // and the dump is still attempted with the bad descriptor.
        EXPECT_GE(fd, 0);
        const DumpResult result = DumpFromHere(fd, content);
        ::close(fd);
        return result;
    }

    qvtest::TempDir m_dir;
};

std::string ProgramPath() {
    char path[PATH_MAX] = {};
    // readlink adds no closing zero, so the text is built from the returned length; a failure
    // gives an empty string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

TEST_F(CoreDumpTest, HoldsTheThreadTheModulesAndTheStack) {
    const DumpResult result = Write("core", CoreDumpContent::kThreadAndModules);
    ASSERT_TRUE(result.written);
    CoreFile core(m_dir.Read("core"));

    // Must come before the first use of Header, which reads this many bytes.
    ASSERT_GE(core.Size(), sizeof(Elf64_Ehdr));
    EXPECT_EQ(std::memcmp(core.Header().e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(core.Header().e_type, ET_CORE);
    EXPECT_EQ(core.Header().e_machine, EM_X86_64);

    const std::string status = core.Note(NT_PRSTATUS);
    // The memcpy below reads sizeof(prstatus) bytes, so a note of another size has to end the test
    // first.
    ASSERT_EQ(status.size(), sizeof(elf_prstatus));
    elf_prstatus prstatus;
    std::memcpy(&prstatus, status.data(), sizeof(prstatus));
    // The dump is made on the test's own thread, so its id is the one expected as the crashed
    // thread's.
    EXPECT_EQ(prstatus.pr_pid, gettid());
    EXPECT_EQ(prstatus.pr_cursig, SIGSEGV);
    // This view relies on CpuRegisters having the same layout as the register block of
    // elf_prstatus.
    const auto* registers = reinterpret_cast<const CpuRegisters*>(&prstatus.pr_reg);
    EXPECT_EQ(registers->rip, result.rip);
    EXPECT_EQ(registers->rsp, result.rsp);

    EXPECT_FALSE(core.Note(NT_AUXV).empty());
    // On x86-64 Linux a siginfo_t takes 128 bytes and the floating-point register block 512.
    EXPECT_EQ(core.Note(NT_SIGINFO).size(), 128u);
    EXPECT_EQ(core.Note(NT_FPREGSET).size(), 512u);
    const std::string files = core.Note(NT_FILE);
    EXPECT_NE(files.find(ProgramPath()), std::string::npos);

    // The stack from the stack pointer up, with what the frame held.
    const auto marker = core.Memory(result.markerAddress, sizeof(kStackMarker));
    ASSERT_TRUE(marker.has_value());
    // Both sides include the closing zero, 20 bytes in total.
    EXPECT_EQ(*marker, std::string(kStackMarker, sizeof(kStackMarker)));
    EXPECT_TRUE(core.Memory(result.rsp, 8).has_value());
}

TEST_F(CoreDumpTest, FullMemoryAddsTheHeap) {
#if defined(__SANITIZE_THREAD__)
    // A full dump copies every writable mapping, and ThreadSanitizer's shadow
    // memory reserves terabytes of them.
    GTEST_SKIP() << "the full dump would copy the thread sanitizer's shadow memory";
#endif
    // A block in the middle of the heap: no module data or loader list shares its page.
    std::vector<char> block(64 * 1024, 'x');
    const char heapMarker[] = "heap marker 51c0de";
    // Half of 65536 leaves 32768 bytes on either side, which is eight pages of 4096 bytes.
    char* middle = block.data() + block.size() / 2;
    std::memcpy(middle, heapMarker, sizeof(heapMarker));
    const uint64_t address = reinterpret_cast<uint64_t>(middle);

    ASSERT_TRUE(Write("small", CoreDumpContent::kThreadAndModules).written);
    ASSERT_TRUE(Write("full", CoreDumpContent::kFullMemory).written);
    CoreFile small(m_dir.Read("small"));
    CoreFile full(m_dir.Read("full"));

    // The marker has to be absent from the small dump; otherwise its presence in the full one
    // would not show what the content choice adds.
    EXPECT_FALSE(small.Memory(address, sizeof(heapMarker)).has_value());
    const auto dumped = full.Memory(address, sizeof(heapMarker));
    ASSERT_TRUE(dumped.has_value());
    EXPECT_EQ(*dumped, std::string(heapMarker, sizeof(heapMarker)));
    EXPECT_GT(full.LoadedBytes(), small.LoadedBytes());
}

TEST_F(CoreDumpTest, GdbShowsTheDumpingFunction) {
    ASSERT_TRUE(Write("core", CoreDumpContent::kThreadAndModules).written);
    // The options keep gdb from reading its start-up files and make it leave after the backtrace.
    // The program is passed along with the core because the function names come from its symbols.
    const qvtest::ProgramRun gdb = qvtest::RunProgram({"gdb", "-nx", "-batch", "-ex", "bt", ProgramPath(), m_dir.File("core")},
                                                      qvtest::ProgramErrors::kInOutput);
    ASSERT_EQ(gdb.exitCode, 0) << gdb.output;
    const std::string& output = gdb.output;
    EXPECT_NE(output.find("DumpFromHere"), std::string::npos) << output;
    // TEST_F builds this class name from the fixture and the test name, so renaming the test means
    // changing this text too.
    EXPECT_NE(output.find("CoreDumpTest_GdbShowsTheDumpingFunction_Test::TestBody"), std::string::npos)
        << output;
}

TEST_F(CoreDumpTest, FailsOnAFileThatCannotBeWritten) {
    // The descriptor is valid but open for reading, so the open succeeds and it is the writing
    // that fails.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(DumpFromHere(fd, CoreDumpContent::kThreadAndModules).written);
    ::close(fd);
}

}  // namespace
