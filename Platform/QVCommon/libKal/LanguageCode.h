#pragma once
// The player's language code as the game folder's "Lang.txt" holds it: the
// one reader of that file for every program that needs the code (the
// launcher, the report dialog).
//
// Model. The file is a short text the language change writes, but also one a
// player may write by hand, with any line end or none. The code is the text
// up to the file's first byte below 0x20 or above 0x7F (so CR LF, LF, a tab,
// a zero byte or any byte of 0x80 or more ends it). It names folders and
// goes into addresses and messages, so only a text of letters, digits, '-'
// and '_' is taken; an empty file gives an empty code (no language of its
// own). The file is read no further than one byte past the longest code, and
// only when it is a regular file: a FIFO or a device in its place is never
// waited on.
//
// Results. ReadFile never logs and never fails: it gives the code to use
// ("en-US" whenever the file gives none) together with a status that says
// why, so that a caller with a log can name a refused file. Any thread; no
// state.

#include <cstddef>
#include <string>

namespace LanguageCode {

// The language without a "Lang.txt".
inline constexpr char kDefault[] = "en-US";
// The longest code taken ("zh-Hant-TW" and its kind are far shorter).
inline constexpr size_t kMaxLength = 32;

enum class Status {
    kRead,        // `code` is the file's code (empty for an empty file)
    kMissing,     // nothing at the path
    kUnreadable,  // no regular file that can be read; `error` is the errno value
    kTooLong,     // the code runs past kMaxLength bytes
    kNotACode,    // `text` holds a byte other than letters, digits, '-' and '_'
};

struct Reading {
    Status status = Status::kMissing;
    std::string code = kDefault;  // the code to use
    std::string text;             // the file's text up to its end byte (kRead, kNotACode)
    int error = 0;                // kUnreadable only
};

// The language code in the file at `path`.
Reading ReadFile(const char* path);

}  // namespace LanguageCode
