#include "Platform/QVNetwork/libSession/SessionRef.h"

#include "Platform/QVNetwork/libSession/RemoteSession.h"

SessionRef& SessionRef::operator=(const SessionRef& other) {
    if (this != &other) Reset(other.Get());
    return *this;
}

void SessionRef::Reset(RemoteSession* session) {
    // The new reference is taken before the old one goes, so taking the
    // session already held keeps it alive.
    CountedRef<RemoteSession> old = std::move(m_session);
    m_session.Assign(session);
    if (session != nullptr) session->SetHolder(this);
    if (old && old->Holder() == this && old.Get() != session) old->SetHolder(nullptr);
}
