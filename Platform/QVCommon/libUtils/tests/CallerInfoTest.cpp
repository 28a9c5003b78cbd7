/*
 * Tests stack capture and source line lookup against the code of the test program itself. Helpers
 * note the line of the call they are about to make, and the tests compare it with what CallerInfo
 * resolves or prints. The helpers are not inlined and do some work after the call, so their frames
 * stay on the stack to be found.
 */
#include "Platform/QVCommon/libUtils/CallerInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A null text counts as no match, so a record without a file fails the expectation instead of
// crashing in strlen.
bool EndsWith(const char* text, const char* tail) {
    if (text == nullptr) {
        return false;
    }
    const size_t length = std::strlen(text);
    const size_t tailLength = std::strlen(tail);
    return length >= tailLength && std::strcmp(text + length - tailLength, tail) == 0;
}

// Captures the stack and reports the line of the capturing call.
__attribute__((noinline)) int CaptureHere(void** frames, int* line) {
    *line = __LINE__ + 1;
    const int count = CaptureBackTrace(frames, 32);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return count;
}

TEST(CallerInfoTest, ResolvesAReturnAddressToTheLineOfTheCall) {
    void* frames[32];
    int line = 0;
    const int count = CaptureHere(frames, &line);
    // Stops the test here unless frames[1], which is read further down, was filled.
    ASSERT_GT(count, 1);

    CallerInfo info;
    const CallerRecord& record = info.GetCaller(frames[0]);
    EXPECT_TRUE(EndsWith(record.file, "CallerInfoTest.cpp")) << (record.file ? record.file : "(null)");
    EXPECT_EQ(record.line, static_cast<uint32_t>(line));

    // The second frame is this test's call of CaptureHere.
    const CallerRecord& caller = info.GetCaller(frames[1]);
    EXPECT_TRUE(EndsWith(caller.file, "CallerInfoTest.cpp"));

    // Entries are cached: the same address gives the same entry.
    EXPECT_EQ(&info.GetCaller(frames[0]), &record);
}

TEST(CallerInfoTest, AnAddressWithoutDebugInformationHasNoFile) {
    CallerInfo info;
    int onTheStack = 0;
    // The address of a local variable lies in stack memory, where no code and so no line
    // information exists.
    const CallerRecord& record = info.GetCaller(&onTheStack);
    EXPECT_EQ(record.file, nullptr);
    EXPECT_EQ(record.line, 0u);
    const CallerRecord& zero = info.GetCaller(nullptr);
    EXPECT_EQ(zero.file, nullptr);
    EXPECT_EQ(zero.line, 0u);
}

// The call must directly follow the line that stores __LINE__ + 1, here and in CaptureHere; even a
// comment between them would make the expected line wrong.
__attribute__((noinline)) void TraceWithSymbols(std::string& text, int* line) {
    *line = __LINE__ + 1;
    CallerInfo::GetBackTraceText(text, true);
    asm volatile("" ::: "memory");
}

TEST(CallerInfoTest, BackTraceTextNamesTheSourceFileAndLine) {
    std::string text;
    int line = 0;
    TraceWithSymbols(text, &line);
    const std::string expected = "CallerInfoTest.cpp : " + std::to_string(line);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // rfind with position 0 matches at the start of the text, which must open with a line break
    // and frame 00.
    EXPECT_EQ(text.rfind("\n00 ", 0), 0u) << text;
}

__attribute__((noinline)) int Recurse(int depth, std::string& text) {
    if (depth == 0) {
        CallerInfo::GetBackTraceText(text, false);
        return 0;
    }
    // Adding 1 after the call, together with the barrier below, keeps the recursion from becoming
    // a loop without frames.
    const int result = Recurse(depth - 1, text) + 1;
    asm volatile("" ::: "memory");
    return result;
}

TEST(CallerInfoTest, BackTraceWithoutSymbolsIsOneLineOfAtMost32Frames) {
    std::string text;
    // Depths 40 down to 0 put 41 frames of Recurse on the stack, enough to exceed the limit, so
    // numbers 0 to 31 appear and 32 does not.
    Recurse(40, text);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind(" 0: 0x", 0), 0u) << text;
    EXPECT_NE(text.find(" 31: 0x"), std::string::npos) << text;
    EXPECT_EQ(text.find(" 32: "), std::string::npos) << text;
}

TEST(CallerInfoTest, CaptureHonoursTheCapacity) {
    void* frames[3] = {nullptr, nullptr, nullptr};
    std::string unused;
    // The third slot lies beyond the given capacity and must stay null.
    EXPECT_EQ(CaptureBackTrace(frames, 2), 2);
    EXPECT_EQ(frames[2], nullptr);
    EXPECT_EQ(CaptureBackTrace(frames, 0), 0);
    void* walk[8];
    const int count = WalkStack(walk, 8);
    EXPECT_GT(count, 0);
    EXPECT_TRUE(LoadDebugHelp());
}

}  // namespace
