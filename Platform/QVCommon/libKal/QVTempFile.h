#pragma once
// Temporary files written beside their target and renamed over it.
//
// Model. A temporary is named "<target>.qvtmp-XXXXXX" (six random
// characters), so that it is recognisable wherever it is left: a copy of a
// folder passes it by, and the next start removes it. Its writer holds an
// open-file-description lock on it from its creation until it is renamed or
// removed; the lock goes with the writer's process, so a temporary whose
// lock can be taken belongs to a writer that has ended (killed, or gone
// without cleaning up) and is removed safely. Writers that never hold a
// lock (the patcher's "<target>.tmp", kept for a resumed download) are not
// this kind.
//
// Results follow the OS layer: 0 success, 1 failure with the last system
// error set; handles are plain descriptors, closed with QV_OS::CloseFile.
//
// Threads. Nothing here is shared; any thread may call.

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
// or kInvalidFileHandle.
FileHandle CreateTemporaryBeside(const char* target, char* path, size_t size);

// Removes every temporary of a writer that has ended in `folder`, and in
// its sub-folders when `recursive`; links are never followed. The number
// removed.
int RemoveDeadTemporaries(const char* folder, int recursive);

}  // namespace QV_OS
