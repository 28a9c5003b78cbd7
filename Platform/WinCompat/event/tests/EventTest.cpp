/*
 * Exercises the named events within one process, using several handles to one name to play the
 * parts of creator and signaller. Waits of 0 ms poll the state without blocking, and waits of 1000
 * ms bound the time when a signal is expected.
 */
#include "Platform/WinCompat/event/Event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class EventTest : public ::testing::Test {
protected:
    // Semaphore names are shared across the system, so the process id keeps test runs at the same
    // time from meeting in one event.
    const std::string m_name = "QVEventTest." + std::to_string(getpid());
};

TEST_F(EventTest, AutoResetEventWakesOneWaitPerSignal) {
    QVEventHandle event = CreateEventA(nullptr, FALSE, FALSE, m_name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // Two signals before a wait count as one.
    EXPECT_EQ(SetEvent(event), TRUE);
    EXPECT_EQ(SetEvent(event), TRUE);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    // Had both signals been counted, this poll would succeed.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), TRUE);
}

TEST_F(EventTest, SignalThroughAnotherHandleReachesTheCreator) {
    QVEventHandle event = CreateEventA(nullptr, FALSE, FALSE, m_name.c_str());
    ASSERT_NE(event, nullptr);
    QVEventHandle other = OpenEventA(EVENT_MODIFY_STATE, FALSE, m_name.c_str());
    ASSERT_NE(other, nullptr);
    // Creating an existing event opens it, as on Windows.
    QVEventHandle again = CreateEventA(nullptr, FALSE, TRUE, m_name.c_str());
    ASSERT_NE(again, nullptr);
    // Takes the signal that came from the second CreateEventA, whose initial state is TRUE. The
    // count is then 0, so the later wait can succeed only through SetEvent on the other handle.
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(SetEvent(other), TRUE);
    EXPECT_EQ(CloseHandle(other), TRUE);
    EXPECT_EQ(CloseHandle(again), TRUE);
    // The signal lives in the semaphore and not in a handle, so it outlasts the closing of the
    // handle that sent it. Neither closed handle made the semaphore, so the name stays as well.
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(CloseHandle(event), TRUE);
}

TEST_F(EventTest, ResetTakesAStalePost) {
    QVEventHandle event = CreateEventA(nullptr, FALSE, TRUE, m_name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(ResetEvent(event), TRUE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CloseHandle(event), TRUE);
}

TEST_F(EventTest, CreatorsCloseRemovesTheName) {
    QVEventHandle event = CreateEventA(nullptr, FALSE, FALSE, m_name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CloseHandle(event), TRUE);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, m_name.c_str()), nullptr);
}

TEST_F(EventTest, RefusesWhatItDoesNotOffer) {
    // Manual reset is refused before any semaphore is made, so nothing is left to close or unlink.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, m_name.c_str()), nullptr);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, ""), nullptr);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(SetEvent(nullptr), FALSE);
    EXPECT_EQ(CloseHandle(nullptr), FALSE);
}

TEST_F(EventTest, StartupEventNameComesFromTheEnvironment) {
    unsetenv("QV_STARTUP_EVENT");
    EXPECT_STREQ(StartupEventName(), "QVStartupEvent");
    setenv("QV_STARTUP_EVENT", m_name.c_str(), 1);
    // m_name is a std::string, so this compares text and not pointers.
    EXPECT_EQ(StartupEventName(), m_name);
    unsetenv("QV_STARTUP_EVENT");
}

}  // namespace
