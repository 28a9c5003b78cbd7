#pragma once
// SessionRef: a counted reference to a remote session that also makes
// itself the session's current holder. Taking a session adds a reference
// and makes this the holder; replacing or dropping it clears the old
// session's holder (when it is still this one) and releases it. A value for
// events and callbacks: copy it freely on the session's thread.

#include "Platform/QVCommon/libKal/CountedRef.h"

class RemoteSession;

class SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(RemoteSession* session) { Reset(session); }
    SessionRef(const SessionRef& other) { Reset(other.Get()); }
    SessionRef& operator=(const SessionRef& other);
    ~SessionRef() { Reset(); }

    // Takes `session` (null: none) and lets go of the one held before.
    void Reset(RemoteSession* session = nullptr);

    RemoteSession* Get() const { return m_session.Get(); }
    RemoteSession* operator->() const { return m_session.Get(); }
    explicit operator bool() const { return static_cast<bool>(m_session); }

private:
    CountedRef<RemoteSession> m_session;
};
