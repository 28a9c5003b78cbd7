/*
 * Wraps a single counted process handle. Starting, attaching, adopting and killing all ask
 * IsRunning first, and that call also drops the handle of a process that has ended, which makes
 * room for the next one. The status changes only in Spawn and Adopt.
 */
#include "Platform/QVCommon/libKal/ChildProcess.h"

#include <utility>

ChildProcess::ChildProcess(bool killOnDestroy) : m_killOnDestroy(killOnDestroy) {}

ChildProcess::ChildProcess(const char* command, bool killOnDestroy) : m_killOnDestroy(killOnDestroy) {
    // The result is dropped here, so a caller learns of a failed start from GetStatus.
    Spawn(command, {});
}

ChildProcess::ChildProcess(const char* command, const std::vector<std::string>& arguments, bool killOnDestroy)
    : m_killOnDestroy(killOnDestroy) {
    Spawn(command, arguments);
}

ChildProcess::~ChildProcess() {
    if (m_killOnDestroy) {
        Kill(true, true);
    }
    m_process.Reset();
}

int ChildProcess::Spawn(const char* command, const std::vector<std::string>& arguments,
                        const QV_OS::SpawnOptions& options) {
    if (IsRunning()) {
        return 0;
    }
    // Set ahead of the attempt, so a failed start leaves -1. The refusal above returns earlier and
    // keeps the old status.
    m_status = -1;
    m_process.Reset();
    // Holds pointers into the caller's strings, which outlive the call. Two arguments make four
    // entries: the command, both arguments and the closing null.
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(command);
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    m_process =
        QV_OS::SpawnProcess(command, argv.data(), true, nullptr, nullptr, QV_OS::kPriorityNormal, false, options);
    if (!m_process) {
        return 0;
    }
    m_status = 0;
    return 1;
}

bool ChildProcess::Attach(uint32_t id) {
    if (IsRunning()) {
        return false;
    }
    m_process = QV_OS::OpenProcess(id);
    return static_cast<bool>(m_process);
}

bool ChildProcess::Adopt(CountedRef<QV_OS::ProcessHandle> process) {
    if (!process || IsRunning()) {
        return false;
    }
    m_process = std::move(process);
    m_status = 0;
    return true;
}

int ChildProcess::IsRunning() {
    if (!m_process) {
        return 0;
    }
    int32_t exitCode = 0;
    if (QV_OS::IsProcessRunning(m_process.Get(), &exitCode)) {
        return 1;
    }
    m_process.Reset();
    return 0;
}

bool ChildProcess::Kill(bool wait, bool release) {
    if (!IsRunning()) {
        return false;
    }
    if (wait) {
        int32_t exitCode = 0;
        QV_OS::KillProcessAndWait(m_process.Get(), &exitCode);
        m_process.Reset();
    } else {
        QV_OS::KillProcess(m_process.Get());
        // Called for its side effect: if the process is already gone, the handle is released even
        // when `release` is false.
        IsRunning();
        if (release) {
            m_process.Reset();
        }
    }
    return true;
}

bool ChildProcess::GetTimes(TimeValue* user, TimeValue* kernel) {
    return m_process && QV_OS::GetProcessTimes(m_process.Get(), user, kernel) == 0;
}

bool ChildProcess::GetMemoryInfo(uint64_t* privateBytes, uint64_t* workingSet) {
    return m_process && QV_OS::GetProcessMemory(m_process.Get(), privateBytes, workingSet) == 0;
}
