#pragma once
// The layer's log line (UiSetLogFunction says where it goes), apart from the
// layer's other internals so that units speaking to Xlib, whose headers
// declare Windows' names otherwise, can log too.

namespace qvui {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the log's lines go to standard error (no UiSetLogFunction).
bool LogGoesToStandardError();

}  // namespace qvui
