#pragma once
// Process-wide folders: where crash dumps and reports go, and the temporary
// folder.
//
// The dump folder starts as "./" and changes only through SetDumpFolder; it
// may be read from any thread (a copy is returned). The temporary folder is
// read from the environment once, on first use.

#include <string>

// The folder crash dumps and reports are written to; ends with '/'.
std::string GetDumpFolder();
// Sets the dump folder: '\\' becomes '/' and a final '/' is added. With
// create every missing folder along it is made; returns that result (0/1),
// else 0.
int SetDumpFolder(const char* path, bool create);
// The separator paths are built with on this system.
char GetPathSeparator();
// The value of TEMP when set on first use, else "/tmp".
const std::string& GetTempFolder();
