#pragma once
// The files the launcher writes itself in an install: a file list naming one
// of them as a target would let the patch server write what the launcher and
// its starter trust ("AppStart.dat" is a command the starter runs). The
// patcher refuses such a name like an unsafe one.
//
// Threads: any; nothing is shared.

#include <string>

namespace reserved_targets {

// True when `name` (a safe relative name below `targetFolder`) is a file the
// launcher writes: "AppStart.dat", "NoLangChange.txt", a temporary of the
// launcher's writers, or a file inside the registry's folder (which a target
// reaches only when that folder lies inside the install).
bool IsLauncherOwned(const std::string& targetFolder, const std::string& name);

}  // namespace reserved_targets
