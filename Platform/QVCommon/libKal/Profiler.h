#pragma once
// A per-thread hierarchical profiler that measures named code sections in
// processor cycles.
//
// A section is opened (name, file, function, line) and closed, usually by a
// ProfilerScope. Each thread builds a tree of the sections it ran, with hit
// counts, total, minimum and maximum cycles and the profiler's own overhead,
// and can write its tree as XML. There are two independent kinds of
// sections (0 and 1), each with its own tree and switch; both switches start
// off, and while a kind's switch is off every call returns after one load.
//
// Threads: all profiler data belongs to the calling thread (per-thread data
// "ProfilerPTD", freed when the thread ends); nothing locks. The switches,
// the hook and the timer source are process-wide.
//
// Sections are told apart by the address of their name, not its text: give
// each site a string literal. A name, file and function must outlive the
// tree (literals do).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVPerThreadData.h"

class ProfilerSection {
public:
    ProfilerSection(ProfilerSection* parent, const char* name, const char* file, const char* function,
                    uint32_t line);
    ~ProfilerSection();
    ProfilerSection(const ProfilerSection&) = delete;
    ProfilerSection& operator=(const ProfilerSection&) = delete;

    // The child named `name` (by address), made on first use; counts a hit
    // and starts it. A parent without hits starts timing with its first
    // child. The lookup's cost since `begin` goes to this section's overhead.
    ProfilerSection* FindOrAddChild(const char* name, const char* file, const char* function, uint32_t line,
                                    uint64_t begin);
    // Adds now - start to the total and the extremes; returns it.
    uint64_t AddSample(uint64_t now);
    // With the kind's switch on: zeroes the counts and values, then deletes
    // or resets the children, and starts again now.
    void Reset(int32_t kind, bool deleteChildren);
    // Appends this section and its children as XML, indented by `indent`
    // tabs; returns the number of characters appended.
    size_t WriteXml(std::string& text, int32_t indent) const;

    void SetFloatValue(const std::string& name, float value) { m_floatValues[name] = value; }
    void SetStringValue(const std::string& name, const std::string& value) { m_stringValues[name] = value; }

    const char* Name() const { return m_name; }
    const std::string& FullName() const { return m_fullName; }
    ProfilerSection* Parent() const { return m_parent; }
    int32_t Hits() const { return m_hits; }
    uint64_t Start() const { return m_start; }
    uint64_t Total() const { return m_total; }
    uint64_t Maximum() const { return m_maximum; }
    uint64_t Minimum() const { return m_minimum; }
    uint64_t Overhead() const { return m_overhead; }
    size_t ChildCount() const { return m_children.size(); }
    ProfilerSection* Child(const char* name) const;

private:
    friend class Profiler;

    const char* m_file;
    const char* m_function;
    const char* m_name;
    uint32_t m_line;
    int32_t m_hits = 0;
    uint64_t m_start = 0;
    uint64_t m_total = 0;
    uint64_t m_maximum = 0;
    uint64_t m_minimum = 0x7fffffff;
    uint64_t m_overhead = 0;
    std::map<const char*, std::unique_ptr<ProfilerSection>> m_children;
    std::map<std::string, float> m_floatValues;
    std::map<std::string, std::string> m_stringValues;
    ProfilerSection* m_parent;
    std::string m_fullName;
};

// The calling thread's two trees and their stacks of open sections.
struct ProfilerThreadData {
    ProfilerThreadData();
    ~ProfilerThreadData();

    ProfilerSection roots[2];
    // Open sections, the most recent at the back.
    std::vector<ProfilerSection*> stacks[2];
    // Called, when set, each time the kind-1 stack becomes empty.
    void (*endOfFrame)(void* user) = nullptr;
    void* endOfFrameUser = nullptr;
};

class Profiler {
public:
    using TimerSource = uint64_t (*)();
    using ThreadDataHook = void (*)(void* user, ProfilerThreadData* data);

    // True when a section was opened (the kind's switch is on).
    static bool BeginSection(const char* name, const char* file, const char* function, uint32_t line,
                             uint64_t begin, int32_t kind);
    // Closes the current section of the kind (the root when none is open).
    static void EndSection(uint64_t end, int32_t kind);
    // The innermost open section of the kind, or its root; null without
    // thread data.
    static ProfilerSection* GetCurrentSection(int32_t kind);
    static std::shared_ptr<ProfilerThreadData> GetThreadData();
    // Writes the current section's tree as XML to `fileName`.
    static void DumpToFile(const char* fileName, int32_t kind);
    // The processor's time-stamp counter (or the installed source).
    static uint64_t ReadTimer();

    static bool IsEnabled(int32_t kind);
    static void SetEnabled(int32_t kind, bool enabled);
    // Called with each thread's data when it is made.
    static void SetThreadDataHook(ThreadDataHook hook, void* user);
    // Replaces the cycle counter (tests); null restores it. Returns the
    // previous source.
    static TimerSource SetTimerSource(TimerSource source);

    static QVPerThreadData<ProfilerThreadData>& PerThreadData();
};

// Opens a section for the scope of the object; does nothing while the
// kind's switch is off.
class ProfilerScope {
public:
    ProfilerScope(const char* name, const char* file, const char* function, uint32_t line, int32_t kind = 0)
        : m_kind(kind) {
        if (Profiler::IsEnabled(kind)) {
            m_open = Profiler::BeginSection(name, file, function, line, Profiler::ReadTimer(), kind);
        }
    }
    ~ProfilerScope() {
        if (m_open) Profiler::EndSection(Profiler::ReadTimer(), m_kind);
    }
    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;

private:
    int32_t m_kind;
    bool m_open = false;
};
