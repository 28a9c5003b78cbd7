/*
 * Builds a tree of timed sections for each thread and kind. BeginSection asks the current section
 * for a child and pushes it on the thread's stack; EndSection samples the section at the back,
 * pops it and charges its own cost to the parent's overhead. With an empty stack the root stands
 * in as the current section. Begin and end calls must nest, and the trees need no lock because
 * each is reached through per-thread data; the atomics above the classes are the state that
 * threads share.
 */
#include "Platform/QVCommon/libKal/Profiler.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Platform/QVCommon/libKal/QVOS.h"

namespace {

std::atomic<bool> g_enabled[2] = {false, false};
std::atomic<Profiler::ThreadDataHook> g_hook{nullptr};
std::atomic<void*> g_hookUser{nullptr};
std::atomic<Profiler::TimerSource> g_timerSource{nullptr};

// The kind indexes arrays of two (switches, roots, stacks), so a value that fails here must not
// reach them.
bool ValidKind(int32_t kind) { return kind == 0 || kind == 1; }

void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into the text whatever the length.
void Append(std::string& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // The first vsnprintf uses up `arguments`, so a second pass needs its own copy.
    va_copy(copy, arguments);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length > 0) {
        if (static_cast<size_t>(length) < sizeof small) {
            text.append(small, static_cast<size_t>(length));
        } else {
            const size_t at = text.size();
            // vsnprintf also writes a terminating NUL, so the text grows by one more and is cut
            // back afterwards: for 300 characters it grows by 301, then shrinks by 1.
            text.resize(at + static_cast<size_t>(length) + 1);
            std::vsnprintf(text.data() + at, static_cast<size_t>(length) + 1, format, copy);
            text.resize(at + static_cast<size_t>(length));
        }
    }
    va_end(copy);
}

class ProfilerThreadDataSlot : public QVPerThreadData<ProfilerThreadData> {
public:
    ProfilerThreadDataSlot() : QVPerThreadData<ProfilerThreadData>("ProfilerPTD") {}

protected:
    ProfilerThreadData* Create() override {
        auto* data = new (std::nothrow) ProfilerThreadData;
        if (data != nullptr) {
            // The hook runs on the thread the data is made for, before that data is handed back.
            // Installing a hook later doesn't report data that was already made.
            if (Profiler::ThreadDataHook hook = g_hook.load()) hook(g_hookUser.load(), data);
        }
        return data;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// ProfilerSection

ProfilerSection::ProfilerSection(ProfilerSection* parent, const char* name, const char* file, const char* function,
                                 uint32_t line)
    : m_file(file), m_function(function), m_name(name), m_line(line), m_parent(parent) {
    // Compared by text, unlike the child lookup. Name "Load" in function "Run" gives "Run::Load";
    // name "Run" gives plain "Run".
    if (std::strcmp(name, function) == 0) {
        m_fullName = function;
    } else {
        m_fullName = std::string(function) + "::" + name;
    }
}

ProfilerSection::~ProfilerSection() = default;

ProfilerSection* ProfilerSection::FindOrAddChild(const char* name, const char* file, const char* function,
                                                 uint32_t line, uint64_t begin) {
    const uint64_t now = Profiler::ReadTimer();
    // A root is never begun itself, so its first child sets its start; without that, its first
    // sample would count from time 0. The same happens after Reset has cleared the hits.
    if (m_hits == 0) {
        m_hits = 1;
        m_start = now;
    }
    // Indexing inserts an empty entry for a new name address, and the reference lets the next line
    // fill it without a second lookup.
    std::unique_ptr<ProfilerSection>& child = m_children[name];
    if (!child) child = std::make_unique<ProfilerSection>(this, name, file, function, line);
    ++child->m_hits;
    child->m_start = now;
    // With begin 100 and now 130, the parent's overhead grows by 30 and the child's time runs from
    // 130.
    m_overhead += now - begin;
    return child.get();
}

ProfilerSection* ProfilerSection::Child(const char* name) const {
    auto found = m_children.find(name);
    return found != m_children.end() ? found->second.get() : nullptr;
}

uint64_t ProfilerSection::AddSample(uint64_t now) {
    const uint64_t elapsed = now - m_start;
    m_total += elapsed;
    if (elapsed > m_maximum) m_maximum = elapsed;
    if (elapsed < m_minimum) m_minimum = elapsed;
    return elapsed;
}

void ProfilerSection::Reset(int32_t kind, bool deleteChildren) {
    if (!Profiler::IsEnabled(kind)) return;
    m_hits = 0;
    m_total = 0;
    m_maximum = 0;
    m_overhead = 0;
    // Matches the field's initial value, so the next sample below it becomes the minimum.
    m_minimum = 0x7fffffff;
    m_floatValues.clear();
    m_stringValues.clear();
    if (deleteChildren) {
        // The thread's stack holds plain pointers to open sections, so no section below this one
        // may be open here.
        m_children.clear();
    } else {
        for (auto& [name, child] : m_children) child->Reset(kind, false);
    }
    m_start = Profiler::ReadTimer();
}

size_t ProfilerSection::WriteXml(std::string& text, int32_t indent) const {
    const size_t before = text.size();
    const std::string prefix(static_cast<size_t>(indent > 0 ? indent : 0), '\t');
    Append(text, "%s<Section name=\"%s\" file=\"%s\" function=\"%s\" line=\"%u\" ", prefix.c_str(), m_name, m_file,
           m_function, m_line);
    Append(text, "time=\"%" PRIu64 "\" ", m_total);
    Append(text, "hits=\"%d\" ", m_hits);
    Append(text, "overhead=\"%" PRIu64 "\" ", m_overhead);
    Append(text, "min=\"%" PRIu64 "\" ", m_minimum);
    Append(text, "max=\"%" PRIu64 "\" >\n", m_maximum);
    for (const auto& [name, value] : m_floatValues) {
        Append(text, "%s\t<Value name=\"%s\" type=\"float\">%f</Value>\n", prefix.c_str(), name.c_str(),
               static_cast<double>(value));
    }
    for (const auto& [name, value] : m_stringValues) {
        Append(text, "%s\t<Value name=\"%s\" type=\"string\">%s</Value>\n", prefix.c_str(), name.c_str(),
               value.c_str());
    }
    // Children come out in the order of their name addresses, the map's key, not in the order they
    // ran or alphabetically.
    for (const auto& [name, child] : m_children) child->WriteXml(text, indent + 1);
    Append(text, "%s</Section>\n", prefix.c_str());
    return text.size() - before;
}

// ---------------------------------------------------------------------------
// ProfilerThreadData

ProfilerThreadData::ProfilerThreadData()
    : roots{ProfilerSection(nullptr, "root", "", "", 0), ProfilerSection(nullptr, "root", "", "", 0)} {}

ProfilerThreadData::~ProfilerThreadData() {
    stacks[0].clear();
    stacks[1].clear();
}

// ---------------------------------------------------------------------------
// Profiler

QVPerThreadData<ProfilerThreadData>& Profiler::PerThreadData() {
    // Allocated once and not destroyed, so threads still running while the process exits can use
    // it.
    static auto* data = new ProfilerThreadDataSlot;
    return *data;
}

uint64_t Profiler::ReadTimer() {
    TimerSource source = g_timerSource.load(std::memory_order_relaxed);
    return source != nullptr ? source() : QV_OS::ReadCycleCounter();
}

Profiler::TimerSource Profiler::SetTimerSource(TimerSource source) { return g_timerSource.exchange(source); }

bool Profiler::IsEnabled(int32_t kind) {
    return ValidKind(kind) && g_enabled[kind].load(std::memory_order_relaxed);
}

void Profiler::SetEnabled(int32_t kind, bool enabled) {
    if (ValidKind(kind)) g_enabled[kind].store(enabled, std::memory_order_relaxed);
}

void Profiler::SetThreadDataHook(ThreadDataHook hook, void* user) {
    // Stored before the hook, so a thread that loads the new hook in Create then also loads this
    // user pointer or a later one.
    g_hookUser.store(user);
    g_hook.store(hook);
}

std::shared_ptr<ProfilerThreadData> Profiler::GetThreadData() { return PerThreadData().Get(); }

ProfilerSection* Profiler::GetCurrentSection(int32_t kind) {
    if (!ValidKind(kind)) return nullptr;
    ProfilerThreadData* data = PerThreadData().Peek();
    // The temporary shared_ptr ends with this statement; the raw pointer relies on the thread's
    // slot keeping the data alive.
    if (data == nullptr) data = GetThreadData().get();
    if (data == nullptr) return nullptr;
    auto& stack = data->stacks[kind];
    return stack.empty() ? &data->roots[kind] : stack.back();
}

bool Profiler::BeginSection(const char* name, const char* file, const char* function, uint32_t line,
                            uint64_t begin, int32_t kind) {
    if (!IsEnabled(kind)) return false;
    ProfilerSection* parent = GetCurrentSection(kind);
    if (parent == nullptr) return false;
    ProfilerSection* child = parent->FindOrAddChild(name, file, function, line, begin);
    // Peek needs no null check: GetCurrentSection has just returned a section from this thread's
    // data. The tree owns the child, the stack merely points to it.
    PerThreadData().Peek()->stacks[kind].push_back(child);
    return true;
}

void Profiler::EndSection(uint64_t end, int32_t kind) {
    // The switch has to stay on from begin to end: while it is off, this returns before the pop
    // and the section stays on the stack.
    if (!IsEnabled(kind)) return;
    ProfilerSection* section = GetCurrentSection(kind);
    if (section == nullptr) return;
    section->AddSample(end);
    ProfilerThreadData* data = PerThreadData().Peek();
    auto& stack = data->stacks[kind];
    if (!stack.empty()) {
        stack.pop_back();
        // Runs after the pop, so the callback finds the root as the current section. It must not
        // delete the section just closed, whose parent link is read below.
        if (kind == 1 && stack.empty() && data->endOfFrame != nullptr) data->endOfFrame(data->endOfFrameUser);
    }
    // The span since `end` covers the sampling, the pop and the callback: with end 500 and a timer
    // now at 520, the parent's overhead grows by 20.
    if (section->m_parent != nullptr) section->m_parent->m_overhead += ReadTimer() - end;
}

void Profiler::DumpToFile(const char* fileName, int32_t kind) {
    if (!IsEnabled(kind)) return;
    ProfilerSection* section = GetCurrentSection(kind);
    if (section == nullptr) return;
    const uint64_t now = ReadTimer();
    // Samples the section while it is still open, so the written totals include its time up to
    // now.
    section->AddSample(now);
    // The text grows as needed: a tree of any size is written whole.
    std::string text;
    section->WriteXml(text, 0);
    if (FILE* file = std::fopen(fileName, "we")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    const uint64_t after = ReadTimer();
    // Restarting at `after` keeps the writing time out of the section and counts the rest as a new
    // hit. Start 100, dump from 400 to 900 and end at 1000 give samples of 300 and 100, and the
    // parent's overhead gains 500. This also happens when the file can't be opened.
    ++section->m_hits;
    section->m_start = after;
    if (section->m_parent != nullptr) section->m_parent->m_overhead += after - now;
}
