#pragma once
// A registered thread that parks until it is asked to stop.
//
// Run runs BeforeParking (nothing by default), sets `running`, then sleeps
// in steps of 2 ms until Stop is requested, and returns the exit code given
// to the constructor. Tests use it wherever another registered thread must
// exist (the thread registry, the crash report's list of stacks). A derived
// class that overrides BeforeParking calls Stop in its own destructor, so
// that the thread has ended before its part of the object goes.
//
// Header-only: the test program links qv_debug, which holds ThreadBase.

#include <atomic>
#include <cstdint>

#include "Core/Common/Debug/Thread.h"
#include "Core/Common/Debug/ThreadBase.h"

namespace qvtest {

class ParkedThread : public ThreadBase {
public:
    explicit ParkedThread(int32_t exitCode = 0) : ThreadBase(1, 4096), m_exitCode(exitCode) {}
    ~ParkedThread() override { Stop(); }

    int32_t Run() override {
        BeforeParking();
        running = true;
        while (!IsStopRequested()) {
            ThreadSleep(2);
        }
        return m_exitCode;
    }

    std::atomic<bool> running{false};

protected:
    virtual void BeforeParking() {}

private:
    const int32_t m_exitCode;
};

}  // namespace qvtest
