#pragma once
// PatchClientLauncher: Kickoff's one object. It finds the command that
// starts the launcher and starts it, then Kickoff ends.
//
// The command is line 1 of the start file ("AppStart.dat" in Kickoff's own
// folder), with line 2 as the working folder when there is one; when the
// file gives no command or its command does not start, the registry value
// (HKEY_CURRENT_USER "Software\\Quorvane\\PatchClientLauncher", value
// "Tamberlyn") is tried without a working folder. When nothing starts, the
// player is told to reinstall (through AskUser).
//
// A command becomes an argument vector (SplitCommandLine) and is started
// without a shell, in a process group of its own, and not waited for. The
// first word is the program: relative to the current folder when it holds a
// '/', else looked for in Kickoff's folder and then along PATH.
//
// Diagnostics go to the trace (standard error). One thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/CommandLine.h"
#include "Platform/WinCompat/registry/Registry.h"

class PatchClientLauncher {
public:
    PatchClientLauncher(std::string startFileName, HKEY rootKey, std::string subKey, std::string valueName);

    // The whole start sequence; true when a process was started.
    bool Run();
    // The registry's command, or empty (with a trace) when it can't be read.
    std::string ReadRegistryCommandLine();
    // Traces and starts; true when the process was created.
    bool LaunchCommandLine(const std::string& commandLine, const std::string& workingFolder);
    // Starts the command (`folder` null: ours); true on success, with the
    // process id in `processId` when given.
    bool StartProcess(const std::string& commandLine, const char* folder, uint32_t* processId);

private:
    std::string m_startFileName;
    HKEY m_rootKey;
    std::string m_subKey;
    std::string m_valueName;
    std::string m_programFolder;
};

// The start line is split by the OS layer's SplitCommandLine.
using QV_OS::SplitCommandLine;

// Writes a trace line (the system's debugger output).
void KickoffTrace(const char* text);
