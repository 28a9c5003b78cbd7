#pragma once
// A started QVThread for tests that runs tasks posted to it.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/Support/WaitFor.h"

namespace qvtest {

class TestWorker {
public:
    using Task = std::shared_ptr<std::function<void()>>;

    explicit TestWorker(const char* name = "worker", QVThread::Callback onExit = nullptr, void* exitUser = nullptr)
        : m_onExit(onExit), m_exitUser(exitUser) {
        m_thread.Assign(new QVThread(name, &OnStart, &OnExit, this));
        EXPECT_EQ(m_thread->Start(true), 0);
    }
    ~TestWorker() {
        if (m_thread->GetState() == QVThread::kRunning) m_thread->Stop(true);
        m_thread->StopAndRelease();
    }
    TestWorker(const TestWorker&) = delete;
    TestWorker& operator=(const TestWorker&) = delete;

    QVThread* Thread() const { return m_thread.Get(); }

    // Runs `task` on the worker in a later pass of its loop; Post's result.
    int32_t Post(std::function<void()> task) {
        Task payload = std::make_shared<std::function<void()>>(std::move(task));
        return m_event->Post(&payload);
    }

    // Runs `task` on the worker and waits until it has run.
    bool Run(std::function<void()> task) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (Post([task = std::move(task), done] {
                task();
                done->store(true);
            }) != 0) {
            return false;
        }
        return WaitFor([&] { return done->load(); });
    }

private:
    static int32_t OnStart(void* user) {
        auto* self = static_cast<TestWorker*>(user);
        // Made on the worker, so it is bound to the worker's event list.
        self->m_event = new QVPayloadEvent<Task>(self, &RunTask, QVEvent::kQueuedCopies);
        return 0;
    }
    static int32_t OnExit(void* user) {
        auto* self = static_cast<TestWorker*>(user);
        delete self->m_event;
        self->m_event = nullptr;
        return self->m_onExit != nullptr ? self->m_onExit(self->m_exitUser) : 0;
    }
    static void RunTask(void*, const Task* task) {
        if (*task) (**task)();
    }

    CountedRef<QVThread> m_thread;
    QVPayloadEvent<Task>* m_event = nullptr;
    QVThread::Callback m_onExit = nullptr;
    void* m_exitUser = nullptr;
};

}  // namespace qvtest
