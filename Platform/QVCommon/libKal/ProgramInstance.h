#pragma once
// Which running processes are instances of a program, told apart from the
// children such a program forks.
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
// Threads: any thread may call; nothing is kept between calls. Failure: a
// process that can't be read (gone, a kernel thread, a zombie, another
// user's) is no instance.

#include <cstdint>
#include <string>

namespace QV_OS {

// True when process `id` runs a program file named `fileName` (a file name
// without folder; a " (deleted)" suffix, the mark of a file replaced since
// the start, is not part of it) and its parent's program is not that same
// file. On true, `program` (when not null) holds the program's path without
// the suffix. `procRoot` is the folder of the process table: "/proc" but in
// tests.
bool IsProgramInstance(uint32_t id, const std::string& fileName, std::string* program = nullptr,
                       const std::string& procRoot = "/proc");

}  // namespace QV_OS
