#pragma once
// Spawn attributes that start a child with SIGTERM, SIGINT and SIGHUP at
// their default action and no signal blocked, whatever the test process has (a
// test runner or a shell may ignore or block them), so that a test's
// SIGTERM ends the child. Destroyed with the object.

#include <signal.h>
#include <spawn.h>

namespace qvtest {

class ChildSignals {
public:
    ChildSignals() {
        posix_spawnattr_init(&m_attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGHUP);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~ChildSignals() { posix_spawnattr_destroy(&m_attributes); }
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;

    const posix_spawnattr_t* Attributes() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

}  // namespace qvtest
