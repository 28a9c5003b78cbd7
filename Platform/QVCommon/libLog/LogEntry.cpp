/*
 * Lets a logging thread wait on a counting semaphore until sinks are done with its entry; a
 * release that comes before the wait is kept.
 */
#include "Platform/QVCommon/libLog/LogEntry.h"

LogCompletion::LogCompletion() {
    m_initialised = QV_OS::CreateSemaphore(&m_handle, 0, 0x7fffffff) == 0;
}

LogCompletion::~LogCompletion() {
    if (m_initialised) {
        QV_OS::CloseSemaphore(m_handle);
    }
}

// Without a semaphore, this and Wait return 1 at once instead of blocking.
int LogCompletion::Release() { return m_initialised ? QV_OS::PostSemaphore(m_handle) : 1; }

int LogCompletion::Wait() { return m_initialised ? QV_OS::WaitSemaphore(m_handle) : 1; }

void LogEntry::SignalWritten() {
    if (Kind() == kKindLogWrite && completion != nullptr && completion->IsInitialised()) {
        completion->Release();
    }
}
