/*
 * Typed compile-time constants with no functions or state, fit for comparing with a stored error
 * or for case labels. Being inline constexpr, they can be included in many source files without
 * clashing definitions. The values rise strictly, with gaps, so no two names share a number and a
 * switch over them has no duplicate labels. The Windows headers define these names as macros, so
 * including those first would break the declarations here.
 */
#pragma once
// System error numbers in the Windows numbering. The OS layer keeps the
// calling thread's last system error in these numbers (QV_OS::GetLastError),
// because the callers above it compare against them (a sharing violation, a
// full disk, a missing file). Every other layer that needs one of these names
// includes this header rather than defining its own.

#include <cstdint>

// Zero is the one value that tests false, so a plain truth test separates success from the errors
// below.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
// An errno value can't stand in for these numbers without translation: on Linux 5 is EIO, an
// input/output error, and EACCES is 13, which here reads as ERROR_INVALID_DATA.
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
// Distinct from ERROR_NOT_ENOUGH_MEMORY (8); a check for memory exhaustion has to compare against
// both.
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_INVALID_DRIVE = 15;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
// By Windows convention this ends a directory listing normally, so a loop over entries treats it
// as completion and other codes as failure.
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_BAD_UNIT = 20;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_CRC = 23;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_SHARING_BUFFER_EXCEEDED = 36;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
// A full disk has two numbers, this one and ERROR_DISK_FULL (112); testing for one misses the
// other.
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_REM_NOT_LIST = 51;
inline constexpr uint32_t ERROR_DUP_NAME = 52;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_BAD_NET_NAME = 67;
// Windows reports an existing file as 80 or as ERROR_ALREADY_EXISTS (183) depending on the call,
// so code that tolerates an existing target should know which one it can receive.
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_CANNOT_MAKE = 82;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_NO_PROC_SLOTS = 89;
inline constexpr uint32_t ERROR_INVALID_AT_INTERRUPT_TIME = 104;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_OPEN_FAILED = 110;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_NO_MORE_SEARCH_HANDLES = 113;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
// Differs from ERROR_MORE_DATA (234), which in Windows usage means that part of the data was
// delivered and the rest is still waiting.
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr uint32_t ERROR_CHILD_NOT_COMPLETE = 129;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_SIGNAL_REFUSED = 156;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_SIGNAL_PENDING = 162;
inline constexpr uint32_t ERROR_MAX_THRDS_REACHED = 164;
inline constexpr uint32_t ERROR_LOCK_FAILED = 167;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_NO_SIGNAL_SENT = 205;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_META_EXPANSION_TOO_LONG = 208;
inline constexpr uint32_t ERROR_INVALID_SIGNAL_NUMBER = 209;
inline constexpr uint32_t ERROR_THREAD_1_INACTIVE = 210;
inline constexpr uint32_t ERROR_BAD_PIPE = 230;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
// In Windows usage this means the client connected before the server began to wait, so the pipe is
// ready for use although the call reported an error.
inline constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
inline constexpr uint32_t ERROR_PIPE_LISTENING = 536;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_END_OF_MEDIA = 1100;
inline constexpr uint32_t ERROR_BEGINNING_OF_MEDIA = 1102;
inline constexpr uint32_t ERROR_SETMARK_DETECTED = 1103;
inline constexpr uint32_t ERROR_NO_DATA_DETECTED = 1104;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_EOM_OVERFLOW = 1129;
inline constexpr uint32_t ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_BAD_DEVICE = 1200;
// Separate from ERROR_SEM_TIMEOUT (121); a comparison with one does not catch the other.
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
