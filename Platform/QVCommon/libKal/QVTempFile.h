#pragma once
// Temporary files written beside their target and renamed over it.
//
// Model. A temporary is named "<target>.qvtmp-XXXXXX" (six random
// characters), so that it is recognisable wherever it is left: a copy of a
// folder passes it by, and the next start removes it. Its writer holds an
// open-file-description write lock on it from before it writes a byte until
// it is renamed or removed, and keeps only a file it locked ahead of every
// sweep. The lock goes with the writer's process, so a temporary whose lock
// can be taken belongs to a writer that has ended (killed, or gone without
// cleaning up) and is removed safely, by any program at any time. Writers
// that never hold a lock (the patcher's "<target>.tmp", kept for a resumed
// download) are not this kind.
//
// Creation. The file is made unnamed in its folder (O_TMPFILE), locked, and
// only then linked under its random name, so no sweep ever sees it
// unlocked. Where the file system has no unnamed files (or /proc, through
// which the link is made, is missing) it is made under its name and locked
// at once; a sweep may find it in between. Such a file is kept only when the
// writer's lock is taken and the name still names it; a file a sweep holds
// or took is given up at once (a sweep that holds its shared lock removes
// the file when it goes on) and a new name is tried: at most 100 names, and
// at most half a second on names the file system refuses as taken (read on
// the replaceable millisecond clock). Names sweeps took are counted, not
// timed, so a loaded machine, which may keep the writer waiting for a
// processor between two names, does not make it give up. The file's mode is
// 0666 less the umask either way.
//
// Results follow the OS layer: 0 success, 1 failure with the last system
// error set; handles are plain descriptors, closed with QV_OS::CloseFile.
//
// Threads. Nothing here is shared but the test settings at the end; any
// thread may call.

#include <cstddef>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace QV_OS {

// The mark between a target's name and the random part.
inline constexpr char kTemporaryMark[] = ".qvtmp-";

// True when the last component of `name` has the temporaries' form.
bool IsTemporaryName(const char* name);

// Creates a new temporary beside `target` (never following a link, never an
// entry that exists), locked by this process, open for writing (mode 0666
// less the umask).
// Its path goes into `path` (`size` bytes with the terminator). The handle,
// or kInvalidFileHandle with errno set (EAGAIN when sweeps took the names
// tried, EEXIST when they were taken).
FileHandle CreateTemporaryBeside(const char* target, char* path, size_t size);

// The same in the folder open as `folder` (a folder's descriptor, O_PATH
// or not), for the file `name` of it (one name, no separator): the
// temporary is made below that folder whatever its path has become. Its
// name (one name) goes into `temporary` (`size` bytes with the terminator).
FileHandle CreateTemporaryIn(int folder, const char* name, char* temporary, size_t size);

// Removes every temporary of a writer that has ended in `folder`, and in
// its sub-folders when `recursive`; links are never followed. The number
// removed.
int RemoveDeadTemporaries(const char* folder, int recursive);

// Tests only, process-wide. How temporaries are made: unnamed then linked
// (the default, falling back by itself where the system can't), or always
// under their name then checked, the way of file systems without unnamed
// files. Returns the previous way.
enum class TemporaryCreation { kUnnamedThenLinked, kNamedThenChecked };
TemporaryCreation SetTemporaryCreation(TemporaryCreation creation);
// Called with the folder's descriptor and the temporary's name each time a
// temporary has been made under its name, before its writer locks it (null
// removes it); returns the previous seam.
using TemporaryNamedSeam = void (*)(int folder, const char* name);
TemporaryNamedSeam SetTemporaryNamedSeam(TemporaryNamedSeam seam);

}  // namespace QV_OS
