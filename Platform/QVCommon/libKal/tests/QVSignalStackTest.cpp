/*
 * Checks that threads from QV_OS::CreateThread have an alternate signal stack and that a second
 * install keeps the first one. The setting belongs to each thread, so the query must run on the
 * thread in question.
 */
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSignalStack.h"

#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

namespace {

bool HasSignalStack() {
    stack_t current{};
    // With a null first argument sigaltstack only reports, changing nothing.
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size > 0;
}

std::atomic<int> g_threadHadStack{-1};

uint32_t ReportSignalStack(void*) {
    g_threadHadStack = HasSignalStack() ? 1 : 0;
    return 0;
}

TEST(QVSignalStackTest, OSThreadsGetAnAlternateStack) {
    // -1 means the thread hasn't answered yet.
    g_threadHadStack = -1;
    ASSERT_NE(QV_OS::CreateThread(&ReportSignalStack, nullptr, 4096, QV_OS::kThreadPriorityNormal), 0u);
    ASSERT_TRUE(qvtest::WaitFor([] { return g_threadHadStack.load() != -1; }));
    EXPECT_EQ(g_threadHadStack.load(), 1);
}

TEST(QVSignalStackTest, InstallingTwiceKeepsTheStack) {
    ASSERT_TRUE(QV_OS::InstallSignalStack());
    stack_t first{};
    sigaltstack(nullptr, &first);
    ASSERT_TRUE(QV_OS::InstallSignalStack());
    stack_t second{};
    sigaltstack(nullptr, &second);
    EXPECT_TRUE(HasSignalStack());
    EXPECT_EQ(first.ss_sp, second.ss_sp);
}

}  // namespace
