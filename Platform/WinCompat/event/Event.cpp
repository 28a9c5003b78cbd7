/*
 * Implements the event calls on POSIX named semaphores, where a count above zero means signalled.
 * Both ways of getting a handle go through Open, which records whether this handle made the
 * semaphore; CloseHandle uses that to decide whether the name goes too. Setting posts, waiting
 * takes one post, and resetting drains the count to zero.
 */
#include "Platform/WinCompat/event/Event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <string>

struct QVNamedEvent {
    sem_t* semaphore = nullptr;
    std::string name;  // with its leading '/'
    bool owner = false;
};

namespace {

QVEventHandle Open(const char* name, bool create) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    const std::string path = std::string("/") + name;
    // Only the handle that made the semaphore removes its name.
    bool made = false;
    sem_t* semaphore = SEM_FAILED;
    if (create) {
        // O_EXCL makes the call fail when the name exists, which is how the maker is told from a
        // later opener. The count starts at 0, not signalled.
        semaphore = sem_open(path.c_str(), O_CREAT | O_EXCL, 0600, 0);
        made = semaphore != SEM_FAILED;
    }
    // Only EEXIST leads on to a plain open; after any other creation error, errno is left for the
    // caller.
    if (semaphore == SEM_FAILED && (!create || errno == EEXIST)) semaphore = sem_open(path.c_str(), 0);
    if (semaphore == SEM_FAILED) return nullptr;
    return new QVNamedEvent{semaphore, path, made};
}

}  // namespace

QVEventHandle CreateEventA(void* /*attributes*/, BOOL manualReset, BOOL initialState, const char* name) {
    if (manualReset) {
        errno = ENOTSUP;
        return nullptr;
    }
    QVEventHandle event = Open(name, true);
    if (event != nullptr && initialState) SetEvent(event);
    return event;
}

QVEventHandle OpenEventA(DWORD /*access*/, BOOL /*inherit*/, const char* name) { return Open(name, false); }

BOOL SetEvent(QVEventHandle event) {
    if (event == nullptr) return FALSE;
    // An auto-reset event holds at most one signal.
    int value = 0;
    // A signal already pending counts as success. If the count cannot be read, the post is tried
    // anyway.
    if (sem_getvalue(event->semaphore, &value) == 0 && value > 0) return TRUE;
    return sem_post(event->semaphore) == 0 ? TRUE : FALSE;
}

BOOL ResetEvent(QVEventHandle event) {
    if (event == nullptr) return FALSE;
    // Each success takes one post, so a count of 3 needs three rounds; the fourth call fails with
    // EAGAIN, which means empty.
    while (sem_trywait(event->semaphore) == 0) {
    }
    return errno == EAGAIN ? TRUE : FALSE;
}

DWORD WaitForSingleObject(QVEventHandle event, DWORD milliseconds) {
    if (event == nullptr) return WAIT_FAILED;
    int result = 0;
    // INFINITE is 0xFFFFFFFF and would otherwise be taken as a timeout of about 49 days.
    if (milliseconds == INFINITE) {
        do result = sem_wait(event->semaphore);
        while (result != 0 && errno == EINTR);
    } else {
        // sem_timedwait counts on the wall clock; sem_clockwait takes the
        // monotonic one, so a clock change does not stretch the wait.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        // tv_nsec must stay below one second or the wait is refused. 1500 ms from 0.7 s gives 1 s
        // and 1200000000 ns, carried to 2 s and 200000000 ns. One carry is enough, as both parts
        // are below a second. The deadline is absolute, so a retry after EINTR does not lengthen
        // the wait.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        do result = sem_clockwait(event->semaphore, CLOCK_MONOTONIC, &deadline);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno == ETIMEDOUT) return WAIT_TIMEOUT;
    }
    return result == 0 ? WAIT_OBJECT_0 : WAIT_FAILED;
}

BOOL CloseHandle(QVEventHandle event) {
    if (event == nullptr) return FALSE;
    const bool closed = sem_close(event->semaphore) == 0;
    // Unlinking removes only the name; handles still open elsewhere keep working. Its result does
    // not affect the return value.
    if (event->owner) sem_unlink(event->name.c_str());
    delete event;
    return closed ? TRUE : FALSE;
}

const char* StartupEventName() {
    const char* name = std::getenv("QV_STARTUP_EVENT");
    return name != nullptr && *name != '\0' ? name : "QVStartupEvent";
}
