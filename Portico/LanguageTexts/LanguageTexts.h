#pragma once
// Language files: texts by number that replace a module's built-in texts.
//
// A language file (".lang") lies at <folder>\<name>.lang, relative to the
// current folder. It is read as text through the framework's CStdioFile
// (UTF-16LE after a byte-order mark, UTF-8 otherwise, a byte that starts no
// sequence being the character of its value). Its first line is a header;
// then come records of three lines: the text id in decimal, a line that is
// ignored (the text in the source language, say), and the text, trimmed of
// white space at both ends before its escapes \n, \r and \t are decoded. A
// file that ends inside a record completes it with empty lines.
//
// A TextTable only grows: loading a file adds its ids and replaces the texts
// of ids already there, so a second language keeps the first one's texts
// for the ids it lacks. A missing or unreadable file changes nothing.
// Lookups try the table first, then the string table of the module given.
//
// Threads: a table belongs to the thread that drives the window; nothing
// here is locked.

#include <cstdint>
#include <map>
#include <string>

#include "Platform/WinCompat/WinDef.h"

namespace LanguageTexts {

using TextTable = std::map<uint32_t, std::wstring>;

// Merges <folder>\<fileName>.lang into the table. Null texts count as empty.
void LoadLanguageFile(TextTable& table, const char* fileName, const char* folder);

// Replaces each backslash followed by n, r or t with a line feed, carriage
// return or tab. Any other backslash stays, and a produced character is
// never read again, so "\\n" gives a backslash and a line feed.
void DecodeEscapes(std::wstring& text);

// The id of a record's first line, with the 32-bit rules of the C library's
// decimal reader: white space (0x09 to 0x0D, blanks) skipped, an optional
// sign, the digits up to the first other character (none give 0). A value
// past 4294967295 gives 4294967295; a minus negates modulo 2^32.
uint32_t ParseTextId(const std::wstring& line);

// True with the table's text when the id is there (an empty text included);
// otherwise the result of the module's string table: true with its text,
// false with an empty text when the string is missing or empty. A null
// module is the program.
bool GetLocalizedString(const TextTable& table, HINSTANCE module, UINT id, std::wstring& text);

// A message box with no owner, the looked-up text (empty when the lookup
// fails), the system's default caption and an OK button; returns its answer.
int ShowMessageById(const TextTable& table, HINSTANCE module, UINT id);

}  // namespace LanguageTexts
