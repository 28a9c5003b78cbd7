/*
 * Keeps named counters that several threads can change at once, and renders them as text. A
 * counter is a sum until Max first touches it; from then on its flag makes Get read the largest
 * cell instead. The text methods read through Get one counter at a time, so a dump taken while
 * others count is no single snapshot.
 */
#include "Platform/QVCommon/libContainers/StatGroup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

void AppendFormat(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf returns the length the full text would have had, so the append is capped at the 255
// characters the buffer holds; a negative length (an error) appends nothing.
void AppendFormat(std::string& text, const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) text.append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

}  // namespace

// The arrays are sized from count, not m_count, which is declared last and has no value yet.
StatGroup::StatGroup(int32_t count, const char* const* names)
    : m_counters(new StripedCounter[count > 0 ? count : 0]),
      m_isMaximum(new std::atomic<bool>[count > 0 ? count : 0]),
      m_count(count > 0 ? count : 0) {
    m_names.reserve(static_cast<size_t>(m_count));
    for (int32_t i = 0; i < m_count; ++i) {
        m_names.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "");
        m_isMaximum[i].store(false, std::memory_order_relaxed);
    }
}

StatGroup::~StatGroup() = default;

void StatGroup::Add(int32_t index, uint32_t value) {
    if (index >= 0 && index < m_count) m_counters[index].fetch_add(value, std::memory_order_relaxed);
}

void StatGroup::Max(int32_t index, uint32_t value) {
    if (index < 0 || index >= m_count) return;
    // Reads before storing, so that repeated calls do not keep writing a flag other threads read.
    if (!m_isMaximum[index].load(std::memory_order_relaxed)) m_isMaximum[index].store(true, std::memory_order_relaxed);
    m_counters[index].Max(value);
}

uint32_t StatGroup::Get(int32_t index) const {
    if (index < 0 || index >= m_count) return 0;
    return m_isMaximum[index].load(std::memory_order_relaxed) ? m_counters[index].LoadMax() : m_counters[index].load();
}

// The maximum flags stay set, so Get still takes the largest cell afterwards.
void StatGroup::Reset() {
    for (int32_t i = 0; i < m_count; ++i) m_counters[i].store(0, std::memory_order_relaxed);
}

const std::string& StatGroup::Name(int32_t index) const {
    static const std::string kNone;
    if (index < 0 || index >= m_count) return kNone;
    return m_names[static_cast<size_t>(index)];
}

// Even entries open a row and odd ones close it; with 3 counters the last row stays open and gets
// its newline after the loop.
std::string StatGroup::FormatDump(int32_t indent) const {
    std::string text;
    AppendFormat(text, "%*sStatGroup:\n", indent, "");
    for (int32_t i = 0; i < m_count; ++i) {
        if (i % 2 == 0) {
            AppendFormat(text, "%*s%-30s: %-12u", indent + 2, "", m_names[static_cast<size_t>(i)].c_str(), Get(i));
        } else {
            AppendFormat(text, "  %-30s: %u\n", m_names[static_cast<size_t>(i)].c_str(), Get(i));
        }
    }
    if (m_count % 2 == 1) text += "\n";
    return text;
}

void StatGroup::Dump(int32_t indent) const {
    std::string text = FormatDump(indent);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void StatGroup::Format(int32_t index, std::string& text) const {
    char line[80];
    std::snprintf(line, sizeof line, "%-20s: %-20u", Name(index).c_str(), Get(index));
    text += line;
}
