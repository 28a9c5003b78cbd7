/*
 * Checks what the debug heap reports, from hand-built reports and from real allocations. The text
 * tests feed one fixed sample to the allocation, historical and usage formatters and compare the
 * wording, column widths and order of lines. The dump tests allocate in tracking mode 1 or 2, read
 * the header in front of each block for the expected addresses, and compare these with what Dump
 * collects. The last tests write dump files and look for them in the folder. Tracking mode, stack
 * depth, dump file base and usage deltas belong to the whole process, so the fixture puts them
 * back between tests.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libHeap/HeapInternal.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"

namespace {

using Heap::Internal::FullHeader;
using Heap::Internal::LightHeader;

class HeapReportTest : public ::testing::Test {
protected:
    // UsageReport remembers the counts of the report before it. Without this reset the first usage
    // report of a test could already carry a delta section.
    void SetUp() override { Heap::Internal::ResetUsageDeltas(); }
    // Runs even when an ASSERT ends the test body early, so a tracking mode set by one test does
    // not reach the next.
    void TearDown() override {
        Heap::SetTrackingMode(0);
        Heap::SetStackDepth(Heap::kMaxStackDepth);
        Heap::SetDumpFileBase("");
        Heap::Internal::ResetUsageDeltas();
    }
};

// Pads on the left, as the report's columns do. Text already at or over the width comes back
// whole, never cut.
std::string Pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A frame without a file stands for an address that was not resolved; the reports then print the
// bare address, with no place after it.
Heap::Frame MakeFrame(uint64_t address, const char* file = "", int32_t line = 0) {
    Heap::Frame frame;
    frame.address = address;
    frame.file = file;
    frame.line = line;
    return frame;
}

// The copy into the record has no bound check, so pass no more frames than a record holds. Slots
// left over keep their default, and the expected texts show that no line is printed for them.
Heap::BlockRecord MakeRecord(uint32_t id, uint64_t address, uint32_t time, uint32_t size,
                             std::vector<Heap::Frame> frames) {
    Heap::BlockRecord record;
    record.id = id;
    record.address = address;
    record.time = time;
    record.size = size;
    for (std::size_t i = 0; i < frames.size(); ++i) record.frames[i] = frames[i];
    return record;
}

// Bank 2 with two live blocks: block 7 from 0x1000 (called from 0x3000), block 5 from 0x1000.
Heap::Report SampleReport() {
    Heap::BankReport bank;
    bank.index = 2;
    bank.bytes = 300;
    bank.overhead = 224;
    bank.allocations = 2;
    bank.limit = 1000;
    Heap::CallSite resolved;
    resolved.address = 0x1000;
    resolved.news = 3;
    resolved.deletes = 1;
    resolved.bytes = 300;
    resolved.file = "Game.cpp";
    resolved.line = 10;
    Heap::CallSite unresolved;
    unresolved.address = 0x7fffdeadbeef;
    unresolved.news = 2;
    unresolved.deletes = 2;
    unresolved.bytes = 0;
    bank.callSites = {resolved, unresolved};
    // Block 7 shares 0x1000 with block 5 but alone has 0x3000. The usage totals are therefore 200
    // + 100 = 300 bytes in 2 blocks for 0x1000, and 200 bytes in 1 block for 0x3000.
    bank.blocks.push_back(MakeRecord(7, 0x7f0000001000, 55, 200, {MakeFrame(0x1000, "Game.cpp", 10), MakeFrame(0x3000)}));
    bank.blocks.push_back(MakeRecord(5, 0x7f0000002000, 50, 100, {MakeFrame(0x1000, "Game.cpp", 10)}));

    // This bank has no name, limit, blocks or call sites. It shows the empty parentheses and the
    // limit of 0, and that a bank without blocks still gets its header and one dashed line.
    Heap::BankReport unnamed;
    unnamed.index = 20;
    unnamed.bytes = 1;
    unnamed.overhead = 32;
    unnamed.allocations = 1;

    Heap::Report report;
    report.banks = {bank, unnamed};
    return report;
}

TEST_F(HeapReportTest, AllocationReportText) {
    std::string text;
    Heap::AllocationReport(text, SampleReport());
    EXPECT_EQ(text,
              "ALLOCATION REPORT:\n"
              "Memory Bank: 2 (OBJECTS), Bytes: 300, Over: 224, Limit: 1000, Alloc: 2\n"
              "--------------------------\n"
              "   AllocID: 7, Addr: 0x00007f0000001000, Time: 55 MS, Bytes: 200\n"
              "      0x0000000000001000 : Game.cpp:10\n"
              "      0x0000000000003000\n"
              "--------------------------\n"
              "   AllocID: 5, Addr: 0x00007f0000002000, Time: 50 MS, Bytes: 100\n"
              "      0x0000000000001000 : Game.cpp:10\n"
              "--------------------------\n"
              "Memory Bank: 20 (), Bytes: 1, Over: 32, Limit: 0, Alloc: 1\n"
              "--------------------------\n");
}

// The "# alloc" column is news minus deletes: 3 - 1 = 2 for the first site and 2 - 2 = 0 for the
// second, which is listed although nothing of it is live. The address column is 18 wide, for "0x"
// and 16 digits.
TEST_F(HeapReportTest, HistoricalReportText) {
    std::string text;
    Heap::HistoricalReport(text, SampleReport());
    const std::string expected = Pad("Instr Addr", 18) + "," + Pad("# alloc", 10) + "," + Pad("# news", 10) + "," +
                                 Pad("# deletes", 10) + "," + Pad("# bytes", 10) + "," + Pad("dl info", 79) + "\n" +
                                 "0x0000000000001000,         2,         3,         1,       300," +
                                 Pad("Game.cpp", 79) + ":10\n" +
                                 "0x00007fffdeadbeef,         0,         2,         2,         0," + Pad("", 79) +
                                 ":0\n";
    EXPECT_EQ(text, expected);
}

// A block counts in full for every address on its stack, so the lines of a bank can add up to more
// than its bytes: here 300 + 200 for a bank of 300.
TEST_F(HeapReportTest, UsageReportTotalsByAddressAndReportsDeltas) {
    const std::string bankLines =
        "USAGE REPORT:\n"
        "Memory Bank: 2 (OBJECTS), Bytes: 300, Over: 224, Limit: 1000, Alloc: 2\n"
        "--------------------------\n";
    const std::string usageLines =
        "   Bytes: 300, Alloc: 2, 0x0000000000001000 : Game.cpp:10\n"
        "   Bytes: 200, Alloc: 1, 0x0000000000003000\n";
    const std::string unnamedBank =
        "Memory Bank: 20 (), Bytes: 1, Over: 32, Limit: 0, Alloc: 1\n"
        "--------------------------\n";

    std::string first;
    Heap::UsageReport(first, SampleReport());
    // The first report after a reset has nothing to compare with, so the delta heading is missing
    // altogether, not just empty.
    EXPECT_EQ(first, bankLines + usageLines + unnamedBank);

    // Nothing changed: the delta section is there, but empty.
    std::string second;
    Heap::UsageReport(second, SampleReport());
    EXPECT_EQ(second, bankLines + usageLines + "DELTA REPORT:\n" + unnamedBank + "DELTA REPORT:\n");

    // Block 5 is gone and three blocks came from 0x3000: the larger change comes first.
    Heap::Report changed = SampleReport();
    auto& blocks = changed.banks[0].blocks;
    // Block 5 was added last, so this removes it and leaves block 7.
    blocks.pop_back();
    // With three more blocks of 10 bytes, 0x3000 rises from 200 to 230 bytes and from 1 to 4
    // blocks, a delta of 3. 0x1000 falls from 2 blocks to 1, a delta of -1.
    for (uint32_t id = 8; id <= 10; ++id) blocks.push_back(MakeRecord(id, 0x7f0000003000 + id, 60, 10, {MakeFrame(0x3000)}));
    changed.banks.pop_back();
    std::string third;
    Heap::UsageReport(third, changed);
    EXPECT_NE(third.find("DELTA REPORT:\n"
                         "   Delta Allocs: 3, 0x0000000000003000\n"
                         "   Delta Allocs: -1, 0x0000000000001000 : Game.cpp:10\n"),
              std::string::npos)
        << third;
    // Usage lines are ordered by bytes, largest first. 0x3000 now leads with 230 against 200, the
    // reverse of the first report.
    EXPECT_NE(third.find("   Bytes: 230, Alloc: 4, 0x0000000000003000\n"
                         "   Bytes: 200, Alloc: 1, 0x0000000000001000 : Game.cpp:10\n"),
              std::string::npos)
        << third;
}

// Two blocks from one place in light mode: the bank's counters and the call
// sites of the headers reach the report.
int g_allocateLine = 0;

// Not inlined, so that every block allocated here carries the same return address in its header,
// whichever test calls. The empty asm after the call keeps it from becoming a tail call, which
// would leave no return address in this function.
__attribute__((noinline)) void* AllocateForReport(std::size_t size, uint8_t bank) {
    // The call and __LINE__ must stay on one source line: the tests compare the line resolved from
    // the return address with this value.
    void* block = Heap::Allocate(size, bank); g_allocateLine = __LINE__;
    asm volatile("" ::: "memory");
    return block;
}

// The report line of a frame inside AllocateForReport.
std::string AllocateForReportPlace() { return "HeapReportTest.cpp:" + std::to_string(g_allocateLine); }

TEST_F(HeapReportTest, DumpCollectsLightModeCounters) {
    Heap::SetTrackingMode(1);
    // The limit is below the 300 bytes allocated next. Both allocations are still expected to
    // succeed; the limit is only reported.
    Heap::SetBankLimit(7, 77);
    void* first = AllocateForReport(100, 7);
    void* second = AllocateForReport(200, 7);
    // The header lies directly in front of the block, so stepping back by one LightHeader reaches
    // it.
    const uint64_t site = (static_cast<LightHeader*>(first) - 1)->returnAddress[0];
    ASSERT_EQ(site, (static_cast<LightHeader*>(second) - 1)->returnAddress[0]);

    Heap::Report report;
    EXPECT_EQ(Heap::Dump(report, 7), 300u);
    ASSERT_EQ(report.banks.size(), 1u);
    const Heap::BankReport& bank = report.banks[0];
    EXPECT_EQ(bank.index, 7u);
    EXPECT_EQ(bank.bytes, 300u);
    EXPECT_EQ(bank.overhead, 2 * sizeof(LightHeader));
    EXPECT_EQ(bank.allocations, 2u);
    EXPECT_EQ(bank.limit, 77u);
    EXPECT_TRUE(bank.blocks.empty());
    bool found = false;
    // Mode 1 also counts the caller's caller, so the list holds other addresses too. The flag
    // makes sure that the loop met this one.
    for (const Heap::CallSite& callSite : bank.callSites) {
        if (callSite.address != site) continue;
        found = true;
        EXPECT_EQ(callSite.news, 2u);
        EXPECT_EQ(callSite.deletes, 0u);
        EXPECT_EQ(callSite.bytes, 300u);
        // Resolved to the line of the call.
        EXPECT_NE(callSite.file.find("HeapReportTest.cpp"), std::string::npos) << callSite.file;
        EXPECT_EQ(callSite.line, g_allocateLine);
    }
    EXPECT_TRUE(found);

    std::string historical;
    Heap::HistoricalReport(historical, report);
    // The line is 18 characters of address, a comma and four columns of 11 with their commas: 63
    // in all, which with the terminator fills the buffer exactly. A wider column needs a larger
    // buffer, or snprintf cuts the text.
    char siteLine[64];
    std::snprintf(siteLine, sizeof(siteLine), "0x%016llx,         2,         2,         0,       300,",
                  static_cast<unsigned long long>(site));
    const std::size_t at = historical.find(siteLine);
    // The search stops before the file column, since its padding depends on the length of the
    // path. The place is then looked for from this position on.
    ASSERT_NE(at, std::string::npos) << historical;
    EXPECT_NE(historical.find(AllocateForReportPlace() + "\n", at), std::string::npos) << historical;

    std::string text;
    Heap::AllocationReport(text, report);
    EXPECT_EQ(text,
              "ALLOCATION REPORT:\n"
              "Memory Bank: 7 (SOUNDS), Bytes: 300, Over: 64, Limit: 77, Alloc: 2\n"
              "--------------------------\n");

    // A free counts a delete at the same place.
    EXPECT_TRUE(Heap::Free(first));
    report = {};
    EXPECT_EQ(Heap::Dump(report, 7), 200u);
    ASSERT_EQ(report.banks.size(), 1u);
    for (const Heap::CallSite& callSite : report.banks[0].callSites) {
        if (callSite.address != site) continue;
        EXPECT_EQ(callSite.news, 2u);
        EXPECT_EQ(callSite.deletes, 1u);
        EXPECT_EQ(callSite.bytes, 200u);
    }
    EXPECT_TRUE(Heap::Free(second));
    Heap::SetBankLimit(7, 0);
}

__attribute__((noinline)) void* AllocateOnThread(std::size_t size, uint8_t bank) {
    void* block = Heap::Allocate(size, bank);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return block;
}

// Threads count in tables of their own: a report sums the threads still
// running and those that ended, as if one table had counted everything.
TEST_F(HeapReportTest, DumpMergesTheCountsOfRunningAndEndedThreads) {
    constexpr int kThreads = 4;
    constexpr int kBlocks = 10;
    constexpr uint8_t kBank = 13;
    constexpr uint32_t kSize = 8;
    Heap::SetTrackingMode(1);
    // Each thread touches only its own inner vector, so no lock is needed. The outer vector has
    // its full size before the threads start and must not grow while they run.
    std::vector<std::vector<void*>> kept(kThreads);
    std::latch counted(kThreads / 2);
    std::latch finish(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) kept[t].push_back(AllocateOnThread(kSize, kBank));
            for (int i = 0; i < kBlocks / 2; ++i) {
                EXPECT_TRUE(Heap::Free(kept[t].back()));
                kept[t].pop_back();
            }
            // Threads 0 and 2 end here. Threads 1 and 3 report that their counting is done and
            // then stay alive until finish opens.
            if (t % 2 == 0) return;  // ends now
            counted.count_down();
            finish.wait();
        });
    }
    // Both waits must come before the first dump: the joins make sure that two threads have ended,
    // the latch that the other two have finished counting and filling their vectors.
    for (int t = 0; t < kThreads; t += 2) threads[t].join();
    counted.wait();
    // The frees took blocks from the back, so the first one is still live and its header can be
    // read. All threads allocate through the same function, hence one address serves for all.
    const uint64_t site = (static_cast<LightHeader*>(kept[0][0]) - 1)->returnAddress[0];

    // Four threads make 40 blocks of 8 bytes and free 20, so each pass expects 40 news, 20 deletes
    // and 160 bytes. The site must appear exactly once: an entry per thread would mean that the
    // tables were listed side by side, not summed.
    auto expectMerged = [&](const char* when) {
        SCOPED_TRACE(when);
        Heap::Report report;
        EXPECT_EQ(Heap::Dump(report, kBank), uint32_t{kThreads * kBlocks / 2 * kSize});
        ASSERT_EQ(report.banks.size(), 1u);
        const Heap::BankReport& bank = report.banks[0];
        EXPECT_EQ(bank.allocations, uint32_t{kThreads * kBlocks / 2});
        EXPECT_EQ(bank.overhead, kThreads * kBlocks / 2 * sizeof(LightHeader));
        int found = 0;
        for (const Heap::CallSite& callSite : bank.callSites) {
            if (callSite.address != site) continue;
            ++found;
            EXPECT_EQ(callSite.news, uint32_t{kThreads * kBlocks});
            EXPECT_EQ(callSite.deletes, uint32_t{kThreads * kBlocks / 2});
            EXPECT_EQ(callSite.bytes, uint32_t{kThreads * kBlocks / 2 * kSize});
        }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(Heap::GetBankUsage(kBank), uint32_t{kThreads * kBlocks / 2 * kSize});
    };
    expectMerged("two threads running");
    // Lets the two waiting threads end. The same totals are expected again, so counts may be
    // neither lost nor doubled when a thread's table outlives its thread.
    finish.count_down();
    for (int t = 1; t < kThreads; t += 2) threads[t].join();
    expectMerged("every thread ended");

    // Blocks freed on another thread than their own balance the counts.
    for (std::vector<void*>& blocks : kept) {
        for (void* block : blocks) EXPECT_TRUE(Heap::Free(block));
    }
    EXPECT_EQ(Heap::GetBankUsage(kBank), 0u);
    EXPECT_EQ(Heap::GetBankOverhead(kBank), 0u);
    EXPECT_EQ(Heap::GetBankAllocations(kBank), 0u);
}

TEST_F(HeapReportTest, DumpCollectsFullModeBlocksNewestFirst) {
    Heap::SetTrackingMode(2);
    void* blocks[3];
    for (std::size_t i = 0; i < 3; ++i) blocks[i] = AllocateForReport(10 * (i + 1), 5);
    void* other = AllocateForReport(1, 6);
    // Frees the middle one of three, so the bank's list must close up around it and keep the order
    // of the other two.
    EXPECT_TRUE(Heap::Free(blocks[1]));

    Heap::Report all;
    const uint32_t total = Heap::Dump(all, 0);
    // Index 0 asks for all banks at once, in Dump as in GetBankUsage.
    EXPECT_EQ(total, Heap::GetBankUsage(0));
    const Heap::BankReport* bank5 = nullptr;
    uint32_t previous = 0;
    for (const Heap::BankReport& bank : all.banks) {
        // Indexes must rise strictly. The second condition lets bank 0 come first, since previous
        // also starts at 0.
        EXPECT_TRUE(bank.index > previous || (bank.index == 0 && previous == 0));  // in bank order
        previous = bank.index;
        if (bank.index == 5) bank5 = &bank;
    }
    ASSERT_NE(bank5, nullptr);
    ASSERT_EQ(bank5->blocks.size(), 2u);
    // These pointers lead into the live blocks, so the blocks are freed only after the last check
    // that reads a header.
    const auto* newest = static_cast<FullHeader*>(blocks[2]) - 1;
    const auto* oldest = static_cast<FullHeader*>(blocks[0]) - 1;
    EXPECT_EQ(bank5->blocks[0].id, newest->id);
    EXPECT_EQ(bank5->blocks[0].address, reinterpret_cast<uint64_t>(blocks[2]));
    EXPECT_EQ(bank5->blocks[0].size, 30u);
    EXPECT_EQ(bank5->blocks[0].time, newest->time);
    EXPECT_EQ(bank5->blocks[1].id, oldest->id);
    EXPECT_EQ(bank5->blocks[1].size, 10u);
    for (int f = 0; f < Heap::kMaxStackDepth; ++f)
        EXPECT_EQ(bank5->blocks[0].frames[f].address, newest->returnAddress[f]) << f;

    std::string text;
    Heap::AllocationReport(text, all);
    char idLine[128];
    std::snprintf(idLine, sizeof(idLine), "   AllocID: %u, Addr: 0x%016llx, Time: %u MS, Bytes: 30\n", newest->id,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(blocks[2])), newest->time);
    const std::size_t at = text.find(idLine);
    ASSERT_NE(at, std::string::npos) << text;
    char frameLine[64];
    std::snprintf(frameLine, sizeof(frameLine), "      0x%016llx : ",
                  static_cast<unsigned long long>(newest->returnAddress[0]));
    // The first frame must follow directly on the block's own line, so the match has to begin
    // exactly where that line ends.
    EXPECT_EQ(text.find(frameLine, at), at + std::strlen(idLine)) << text;
    // The place must close that frame line: the position of its newline, less the length of the
    // place, is where the match must start. A folder in front of the file name does no harm.
    EXPECT_EQ(text.find(AllocateForReportPlace() + "\n", at), text.find('\n', at + std::strlen(idLine)) - AllocateForReportPlace().size())
        << text;

    // One bank alone.
    Heap::Report one;
    EXPECT_EQ(Heap::Dump(one, 6), 1u);
    ASSERT_EQ(one.banks.size(), 1u);
    EXPECT_EQ(one.banks[0].index, 6u);

    EXPECT_TRUE(Heap::Free(blocks[0]));
    EXPECT_TRUE(Heap::Free(blocks[2]));
    EXPECT_TRUE(Heap::Free(other));
    Heap::Report none;
    EXPECT_EQ(Heap::Dump(none, 5), 0u);
    // A bank whose blocks are all freed gets no entry, so banks[0] must not be read without a look
    // at the size.
    EXPECT_TRUE(none.banks.empty());
}

// Gives an empty list for a folder that cannot be opened. The names come in the order of readdir,
// which is not sorted.
std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

TEST_F(HeapReportTest, DumpFileIsNamedAfterTheProgramAndLocalTime) {
    // 2026-03-04 05:06:07.250 in a zone without offset.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ before local time is computed; the digits expected in
    // the file name depend on it.
    tzset();
    qvtest::ScopedWallClock clock(1772600767250ull);
    qvtest::TempDir dir;
    Heap::SetDumpFileBase(dir.File("Gatehouse"));
    EXPECT_TRUE(Heap::WriteDumpFile("historical text\n"));
    // The name holds two-digit year, month and day, then hour, minute and second; the 250 ms are
    // dropped. Comparing the whole list also shows that no second file is left behind.
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"Gatehouse.mem_dump.260304.050607.txt"});
    EXPECT_EQ(dir.Read("Gatehouse.mem_dump.260304.050607.txt"), "historical text\n");

    // The folder does not exist and is not created for the dump; the failure comes back as false.
    Heap::SetDumpFileBase(dir.File("missing/Gatehouse"));
    EXPECT_FALSE(Heap::WriteDumpFile("x"));
}

TEST_F(HeapReportTest, DumpFileGoesNextToTheProgramByDefault) {
    EXPECT_TRUE(Heap::WriteDumpFile("default place\n"));
    const std::string program = QV_OS::GetProgramPath();
    const std::string folder = QV_OS::GetProgramFolder();
    // The name starts after the folder and its slash: for a folder /opt/app and a program
    // /opt/app/tool, substr(9) gives "tool".
    const std::string prefix = program.substr(folder.size() + 1) + ".mem_dump.";
    const std::regex pattern(R"(.*\.mem_dump\.\d{6}\.\d{6}\.txt)");
    int found = 0;
    for (const std::string& name : ListFolder(folder)) {
        // The name is compared as plain text, since a program name may hold characters special to
        // a regex. The pattern then checks the digits, which follow the real clock here and cannot
        // be known beforehand.
        if (name.rfind(prefix, 0) != 0 || !std::regex_match(name, pattern)) continue;
        ++found;
        std::remove((folder + "/" + name).c_str());
    }
    // Dumps left in the folder by earlier runs match as well, so more than one is accepted.
    EXPECT_GE(found, 1);
}

}  // namespace
