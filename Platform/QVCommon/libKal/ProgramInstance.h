#pragma once
// Which running processes are instances of a program, told apart from the
// children such a program forks, and where a process's program lies.
//
// Model. A child between its fork and its exec runs its parent's program: a
// launcher starting its page host, a browser or another launcher is, for a
// moment, a second process of the launcher's file. A process therefore
// counts as an instance of a program only when its parent does not run the
// very same file. The process's program is read once (its /proc "exe"
// link), so a child that execs meanwhile is seen either before (left out as
// its parent's copy) or after (another program), never half and half. A
// process whose parent runs another program (the starter, the other bank's
// launcher), has ended, or can't be read (an init or a reaper of another
// user) counts.
//
// The kernel marks a program file that was removed or replaced since the
// start by " (deleted)" after its path in the link. That mark is no part of
// the program's path: it is taken off, unless the link's whole text names
// the running file itself (a file really named so).
//
// Threads: any thread may call; nothing is kept between calls. Failure: a
// process that can't be read (gone, a kernel thread, a zombie, another
// user's) is no instance.

#include <cstdint>
#include <string>

namespace QV_OS {

// The path of the program the /proc "exe" link `link` names, without the
// kernel's " (deleted)" mark; empty when the link can't be read.
std::string ProgramPathOf(const std::string& link);

// True when process `id` runs a program whose parent's program is not that
// same file, with the program's path (ProgramPathOf) in `program` when not
// null. `procRoot` is the folder of the process table: "/proc" but in tests.
bool ReadProgramInstance(uint32_t id, std::string* program, const std::string& procRoot = "/proc");

// ReadProgramInstance for a program file named `fileName` (a file name
// without folder): false for a process whose program has another name. On
// true, `program` (when not null) holds the program's path.
bool IsProgramInstance(uint32_t id, const std::string& fileName, std::string* program = nullptr,
                       const std::string& procRoot = "/proc");

}  // namespace QV_OS
