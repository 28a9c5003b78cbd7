/*
 * Sends one line to the log and to each output whose flag bit is set. A single recursive lock
 * guards the flags and the name and is held through the whole report, message box included, so
 * other threads' reports wait until the user answers.
 */
#include "Core/Common/Debug/DebugOutput.h"

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <cstdio>
#include <string>

DebugOutput::DebugOutput(uint32_t flags, const char* name) : m_flags(flags), m_name(name ? name : "") {}

DebugOutput::~DebugOutput() {
    QVScopedLock lock(m_lock);
    m_name.clear();
}

int DebugOutput::Report(const char* text) {
    QVScopedLock lock(m_lock);
    if (text == nullptr) {
        text = "";
    }
    const char* name = m_name.c_str();
    // Each later output overwrites this. With flags 6 the box's answer is replaced by the
    // character count from standard error, which is 8 for name "ERR" and text "x".
    int result = 0;
    QV_LOG(LL_DebugMed, "CORE_SEER", "DebugOutput::Report", "%s: %s", name, text);
    if (m_flags & kDebugger) {
        const std::string line = m_name + " : " + text + "\n";
        OutputToDebugger(line.c_str());
        result = 0;
    }
    if (m_flags & kMessageBox) {
        result = static_cast<int>(AskUser(text, name, AskButtons::kOk));
    }
    if (m_flags & kStandardError) {
        result = std::fprintf(stderr, "%s : %s\n", name, text);
    }
    if (m_flags & kStandardOutput) {
        result = std::fprintf(stdout, "%s : %s\n", name, text);
    }
    return result;
}

void DebugOutput::SetFlags(uint32_t flags) {
    QVScopedLock lock(m_lock);
    m_flags = flags;
}

void DebugOutput::SetName(const char* name) {
    QVScopedLock lock(m_lock);
    m_name = name ? name : "";
}

bool DebugOutput::Set(uint32_t flags, const char* name) {
    QVScopedLock lock(m_lock);
    m_flags = flags;
    m_name = name ? name : "";
    return true;
}

void DebugOutput::Clear() {
    Set(0, "");
}

std::string DebugOutput::GetName() const {
    QVScopedLock lock(m_lock);
    // The copy is made before the lock is released.
    return m_name;
}
