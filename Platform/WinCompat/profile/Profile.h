#pragma once
// Private-profile (INI) files, read the way Windows reads them.
//
// A file is lines ending in "\n" (a "\r" before it is dropped). A line whose
// first non-blank character is '[' opens a section named by the text up to
// the next ']'; a line whose first non-blank character is ';' is a comment;
// any other line holding '=' is a key (the text before the first '=') with
// its value (the text after it); other lines are skipped. Reading rules:
//
// - Section and key names are compared without case for the letters A-Z;
//   every other character must match exactly.
// - The first section of a name and, inside it, the first key of a name
//   win; later ones are never read.
// - Blanks (spaces and tabs) around names and values are dropped.
// - One pair of enclosing quotes, double or single, is removed from a value.
// - A value, or the default, is cut to the caller's buffer (size - 1
//   characters and a terminating zero); the count returned is the count
//   copied. A default loses its trailing blanks; a null default is empty.
// - A missing file, section or key gives the default. A file above 64 KiB
//   is not read (it gives the default too). A null section or key gives the
//   default: listing sections or keys is not offered.
// - GetPrivateProfileIntA reads the value's leading decimal digits as an
//   unsigned 32-bit number (so 4294967295 reads whole), after one optional
//   '+'; digits beyond 32 bits wrap around. A value without leading digits
//   ("0x10" reads 0, "-7" reads 0, as a value below zero reads 0) is 0; a
//   missing key gives the default.
//
// Narrow texts (names, values, paths) are UTF-8. The wide form takes UTF-16
// texts, converts names and path to UTF-8 and the value back to UTF-16; an
// invalid UTF-8 sequence in the file reads as U+FFFD. Paths accept '\\' and
// '/' alike.
//
// Writing (WritePrivateProfileStringW) changes the first section of the name
// and, inside it, the first key of the name, keeping every other line as it
// was: a new key goes after the section's last key line, a new section at
// the end of the file, new lines end in "\r\n". A null key removes the
// section (header and lines up to the next header), a null value removes the
// key line; removing what is not there succeeds. The file is replaced
// through a temporary file and a rename, so a reader sees the old file or
// the new one. FALSE, with the file unchanged, for a null section or path,
// a file above 64 KiB, a section, key or value holding a line break (it
// would write lines of its own), a key holding '=' or one that is empty or
// starts with '[' or ';', or a file that cannot be written.
//
// Threads: the functions keep no state and may be called from any thread;
// two writers of one file at once may lose one change. Nothing is logged;
// failed reads give the default.

#include <cstdint>

// The largest file read.
inline constexpr uint32_t kMaxProfileFileSize = 64 * 1024;

uint32_t GetPrivateProfileIntA(const char* section, const char* key, int32_t defaultValue, const char* fileName);

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out,
                                  uint32_t size, const char* fileName);

uint32_t GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                  wchar_t* out, uint32_t size, const wchar_t* fileName);

int32_t WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                   const wchar_t* fileName);
