// The last system error, its errno mapping and the C-runtime wrappers.

#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace QV_OS {

namespace {

// Keeps one Windows-style error number per thread, starting at 0, and translates it to and from
// errno, so that callers of Windows-style functions can sit on top of the C runtime. Failing calls
// store a number with SetLastError, or with SetLastErrorFromErrno when they hold an errno value;
// SetErrnoFromLastError and PError carry it the other way. The two translations are separate and
// are not inverses of each other. PutEnv stands apart: it reports through its return value and
// serialises its changes with a lock.
thread_local uint32_t t_lastError = 0;

// One row of the table below. A system error should appear in one row only, because the lookup
// stops at the first match and a later duplicate would never be reached.
struct ErrorMapping {
    uint32_t systemError;
    int errnoValue;
};

// System error -> errno. Several system errors share one errno value.
constexpr ErrorMapping kErrnoTable[] = {
    {ERROR_INVALID_FUNCTION, EBADRQC},
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NO_MORE_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_DATA, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_FILENAME_EXCED_RANGE, EINVAL},
    {ERROR_META_EXPANSION_TOO_LONG, EINVAL},
    {ERROR_INVALID_SIGNAL_NUMBER, EINVAL},
    {ERROR_THREAD_1_INACTIVE, EINVAL},
    {ERROR_BAD_PIPE, EINVAL},
    {ERROR_NO_TOKEN, EINVAL},
    {2202, EINVAL},
    {ERROR_INVALID_DRIVE, ENODEV},
    {ERROR_BAD_UNIT, ENODEV},
    {ERROR_BAD_DEVICE, ENODEV},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_NOT_READY, ENOMEDIUM},
    {ERROR_CRC, EIO},
    {ERROR_OPEN_FAILED, EIO},
    {ERROR_SIGNAL_REFUSED, EIO},
    {ERROR_NO_SIGNAL_SENT, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_SHARING_BUFFER_EXCEEDED, ENOLCK},
    {ERROR_HANDLE_EOF, ENODATA},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_END_OF_MEDIA, ENOSPC},
    {ERROR_NO_DATA_DETECTED, ENOSPC},
    {ERROR_EOM_OVERFLOW, ENOSPC},
    {ERROR_NOT_SUPPORTED, ENOSYS},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_REM_NOT_LIST, ENONET},
    {ERROR_BAD_NETPATH, ENONET},
    {ERROR_BAD_NET_NAME, ENONET},
    {ERROR_DUP_NAME, ENOTUNIQ},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_CANNOT_MAKE, EPERM},
    {ERROR_NOT_OWNER, EPERM},
    {ERROR_NO_PROC_SLOTS, EAGAIN},
    {ERROR_MAX_THRDS_REACHED, EAGAIN},
    {ERROR_MORE_DATA, EAGAIN},
    {2401, EAGAIN},
    {2402, EAGAIN},
    {2404, EAGAIN},
    {ERROR_INVALID_AT_INTERRUPT_TIME, EINTR},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_NO_MORE_SEARCH_HANDLES, ENFILE},
    {ERROR_WAIT_NO_CHILDREN, ECHILD},
    {ERROR_CHILD_NOT_COMPLETE, EBUSY},
    {ERROR_SIGNAL_PENDING, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_PIPE_BUSY, EBUSY},
    {ERROR_PIPE_CONNECTED, EBUSY},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_PIPE_NOT_CONNECTED, ECOMM},
    {ERROR_PIPE_LISTENING, ECOMM},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_NOACCESS, EFAULT},
    {ERROR_PROCESS_ABORTED, EFAULT},
    {ERROR_FILE_INVALID, ENXIO},
    {ERROR_BEGINNING_OF_MEDIA, ESPIPE},
    {ERROR_SETMARK_DETECTED, ESPIPE},
    {ERROR_POSSIBLE_DEADLOCK, EDEADLK},
    {2250, ENOLINK},
};

// A function-local static is built on first use, so PutEnv also works when a static initialiser in
// another file calls it.
QVCriticalSection& EnvironmentLock() {
    static QVCriticalSection section;
    return section;
}

}  // namespace

uint32_t GetLastError() { return t_lastError; }

// Nothing here resets the number on success, so a caller that wants to tell a fresh error from an
// old one has to store 0 before the call it checks.
void SetLastError(uint32_t error) { t_lastError = error; }

// Scans the table from the top. The result 0 means "no mapping", which covers ERROR_SUCCESS and
// any error without a row, so 0 alone does not prove success.
int ErrnoFromSystemError(uint32_t error) {
    for (const ErrorMapping& mapping : kErrnoTable) {
        if (mapping.systemError == error) return mapping.errnoValue;
    }
    return 0;
}

// Many errno values collapse into one system error, so a round trip can change the value: ENOTDIR
// becomes ERROR_PATH_NOT_FOUND, which the table turns into ENOENT.
uint32_t SystemErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EAGAIN: return ERROR_LOCK_VIOLATION;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EIO: return ERROR_IO_DEVICE;
        case ENODEV:
        case ENXIO: return ERROR_BAD_UNIT;
        case ESPIPE: return ERROR_NEGATIVE_SEEK;
        case EFAULT: return ERROR_NOACCESS;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ECHILD: return ERROR_WAIT_NO_CHILDREN;
        case EDEADLK: return ERROR_POSSIBLE_DEADLOCK;
        case EINTR: return ERROR_OPERATION_ABORTED;
        // An unlisted errno value must still read as a failure, so it never becomes ERROR_SUCCESS.
        // The table has no row for ERROR_GEN_FAILURE, so converting it back gives 0.
        default: return ERROR_GEN_FAILURE;
    }
}

// Passing 0 clears the last error, since 0 maps to ERROR_SUCCESS.
void SetLastErrorFromErrno(int errnoValue) { SetLastError(SystemErrorFromErrno(errnoValue)); }

int SetErrnoFromLastError() {
    // An errno value that is already set wins over the last error, even if it dates from an
    // earlier call. If the last error has no mapping, errno stays 0 and 0 is returned.
    if (errno == 0) errno = ErrnoFromSystemError(GetLastError());
    return errno;
}

// Returns an errno value directly and leaves both errno and the last error out of its reporting.
int StrError(int errnoValue, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return EINVAL;
    char scratch[256];
    // GNU strerror_r returns the text, which may or may not be `scratch`.
    const char* text = strerror_r(errnoValue, scratch, sizeof scratch);
    // The text is cut to fit and always terminated: with a size of 4 the caller gets three
    // characters and the terminator, and the result is still 0.
    std::snprintf(buffer, size, "%s", text != nullptr ? text : "Unknown error");
    return 0;
}

void PError(const char* prefix) {
    // Has to run before perror, which prints the text for errno and knows nothing of the last
    // error.
    SetErrnoFromLastError();
    std::perror(prefix);
}

// Takes "NAME=value" and splits at the first equals sign, so "A=b=c" sets A to "b=c". "A=" removes
// A instead of storing an empty value. Text without an equals sign, or with nothing before it,
// gives -1 and changes nothing.
int PutEnv(const char* text) {
    if (text == nullptr) return -1;
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr || equals == text) return -1;
    const std::string name(text, static_cast<size_t>(equals - text));
    const char* value = equals + 1;
    // Held until the return, so that two PutEnv calls cannot change the environment at the same
    // time.
    QVScopedLock lock(EnvironmentLock());
    // setenv copies the text, so the caller's buffer may go away afterwards.
    const int rc = *value == '\0' ? unsetenv(name.c_str()) : setenv(name.c_str(), value, 1);
    return rc == 0 ? 0 : -1;
}

}  // namespace QV_OS
