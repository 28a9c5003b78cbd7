#pragma once
// Test overrides of the OS layer's replaceable clocks, random source and OS
// code. Each one
// installs itself for its scope and restores what was installed before, so
// they nest. They are process-wide: stop the threads that read a clock before
// its override ends.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform/QVCommon/libKal/QVOS.h"

namespace qvtest {

// The millisecond clock (QV_OS::TimeGetTime) under the test's control.
class ScopedTimeSource : public QV_OS::TimeSource {
public:
    explicit ScopedTimeSource(uint32_t startMilliseconds = 0);
    ~ScopedTimeSource() override;
    ScopedTimeSource(const ScopedTimeSource&) = delete;
    ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

    uint32_t Milliseconds() override { return m_now.load(); }
    void Set(uint32_t milliseconds) { m_now.store(milliseconds); }
    // Moves the clock on; wraps across 2^32 as the real one does.
    void Advance(uint32_t milliseconds) { m_now.fetch_add(milliseconds); }

private:
    std::atomic<uint32_t> m_now;
    QV_OS::TimeSource* m_previous = nullptr;
};

// The wall clock (QV_OS::GetWallTimeMs) under the test's control.
class ScopedWallClock : public QV_OS::WallClockSource {
public:
    explicit ScopedWallClock(uint64_t millisecondsSince1970 = 0);
    ~ScopedWallClock() override;
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;

    uint64_t WallMilliseconds() override { return m_now.load(); }
    void Set(uint64_t millisecondsSince1970) { m_now.store(millisecondsSince1970); }
    void Advance(uint64_t milliseconds) { m_now.fetch_add(milliseconds); }

private:
    std::atomic<uint64_t> m_now;
    QV_OS::WallClockSource* m_previous = nullptr;
};

// The random source behind QV_OS::GetRandomKey: the kernel's, or one that
// always fails (so the key comes from the fallback mix). It counts the
// calls, so a test sees how many keys were drawn.
class ScopedRandomSource : public QV_OS::RandomSource {
public:
    enum class Answer { kSystem, kFail };
    explicit ScopedRandomSource(Answer answer);
    ~ScopedRandomSource() override;
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

    int RandomBytes(void* out, size_t size) override;
    size_t Calls() const { return m_calls.load(); }

private:
    const Answer m_answer;
    std::atomic<size_t> m_calls{0};
    QV_OS::RandomSource* m_previous = nullptr;
};

// The code QV_OS::GetOSVersion reports.
class ScopedOSVersion {
public:
    explicit ScopedOSVersion(int code) : m_previous(QV_OS::OverrideOSVersion(code)) {}
    ~ScopedOSVersion() { QV_OS::OverrideOSVersion(m_previous); }
    ScopedOSVersion(const ScopedOSVersion&) = delete;
    ScopedOSVersion& operator=(const ScopedOSVersion&) = delete;

private:
    int m_previous;
};

// The answer of QV_OS::IsWow64.
class ScopedWow64 {
public:
    explicit ScopedWow64(bool answer) : m_previous(QV_OS::OverrideIsWow64(answer ? 1 : 0)) {}
    ~ScopedWow64() { QV_OS::OverrideIsWow64(m_previous); }
    ScopedWow64(const ScopedWow64&) = delete;
    ScopedWow64& operator=(const ScopedWow64&) = delete;

private:
    int m_previous;
};

}  // namespace qvtest
