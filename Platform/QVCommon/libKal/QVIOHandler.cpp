/*
 * Ties a descriptor and its interest mask to a demultiplexer and turns readiness into calls of the
 * virtual On... methods. Setters store the new values first and then tell the demultiplexer, which
 * compares them with the old ones. Process runs the operations and, by their results, keeps the
 * mask, narrows it or closes the handler. m_iodemuxer is set while the handler is attached, and
 * both Close and the destructor move it out before unregistering.
 */
#include "Platform/QVCommon/libKal/QVIOHandler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Platform/QVCommon/libKal/QVEventHandle.h"
#include "Platform/QVCommon/libKal/QVIODemux.h"

QVIOHandler::~QVIOHandler() {
    const int event = m_event.exchange(-1);
    if (event >= 0) close(event);
    if (m_iodemuxer) {
        std::shared_ptr<QVIODemux> demux = std::move(m_iodemuxer);
        demux->Unregister(this);
    }
}

int32_t QVIOHandler::OnEvent(uint32_t) { return -1; }
int32_t QVIOHandler::OnRead(uint32_t) { return -1; }
int32_t QVIOHandler::OnWrite(uint32_t) { return -1; }
int32_t QVIOHandler::OnExcept(uint32_t) { return -1; }
void QVIOHandler::OnClose(uint32_t) {}

// Returns -1 when nothing changes, which also spares the demultiplexer a needless rebuild.
int32_t QVIOHandler::SetHandleAndMask(int handle, uint32_t mask) {
    if (handle == m_handle && mask == m_mask) return -1;
    const int oldHandle = m_handle;
    const uint32_t oldMask = m_mask;
    m_handle = handle;
    m_mask = mask;
    if (m_iodemuxer) m_iodemuxer->Update(this, oldHandle, oldMask);
    return 0;
}

int32_t QVIOHandler::SetHandle(int handle) {
    if (handle == m_handle) return -1;
    const int oldHandle = m_handle;
    m_handle = handle;
    if (m_iodemuxer) m_iodemuxer->Update(this, oldHandle, m_mask);
    return 0;
}

int32_t QVIOHandler::SetMask(uint32_t mask) {
    if (mask == m_mask) return -1;
    const uint32_t oldMask = m_mask;
    m_mask = mask;
    if (m_iodemuxer) m_iodemuxer->Update(this, m_handle, oldMask);
    return 0;
}

int32_t QVIOHandler::AddMask(uint32_t bits) { return SetMask(m_mask | bits); }

int32_t QVIOHandler::RemoveMask(uint32_t bits) { return SetMask(m_mask & ~bits); }

int32_t QVIOHandler::Register(std::shared_ptr<QVIODemux> demux) {
    if (!demux) demux = QVIODemux::PerThreadData().Get();
    if (!demux) return -1;
    // The event must exist before the next rebuild, which copies its descriptor into the poll
    // array.
    if (!IsPlainHandle() && m_event < 0) EnsureEvent();
    // Leaves the old demultiplexer before joining the new one, so the handler is never linked into
    // two lists.
    if (m_iodemuxer) {
        std::shared_ptr<QVIODemux> previous = std::move(m_iodemuxer);
        previous->Unregister(this);
    }
    m_iodemuxer = std::move(demux);
    return m_iodemuxer->Register(this);
}

// An operation's 0 means handled, -1 asks for closing, and another value drops that interest. With
// read and write ready, OnRead returning 0 and OnWrite returning 1, kWrite leaves the mask and
// kRead is returned. A failure doesn't stop the remaining operations, which still use the handler,
// so destroying it belongs in OnClose.
int32_t QVIOHandler::Process(uint32_t ready) {
    uint32_t handled = 0;
    uint32_t failed = 0;
    auto call = [&](uint32_t bit, int32_t (QVIOHandler::*operation)(uint32_t)) {
        if ((ready & bit) == 0) return;
        const int32_t result = (this->*operation)(ready);
        if (result == 0) {
            handled |= bit;
        } else if (result == -1) {
            failed |= bit;
        }
    };
    call(kEvent, &QVIOHandler::OnEvent);
    call(kExcept, &QVIOHandler::OnExcept);
    call(kRead, &QVIOHandler::OnRead);
    call(kWrite, &QVIOHandler::OnWrite);
    if (failed != 0) {
        Close(failed);  // OnClose may destroy the handler: touch nothing after it.
    } else if ((ready & ~handled) != 0) {
        // Readiness is level-triggered: a socket left with an interest nobody handles would end
        // every wait at once.
        RemoveMask(ready & ~handled);
    }
    return static_cast<int32_t>(handled);
}

void QVIOHandler::Dump() {
    std::printf("  Handler %p m_handle=%d event=%d m_mask=0x%0x m_iodemuxer=%p m_index=%d\n",
                static_cast<void*>(this), m_handle, m_event.load(), m_mask, static_cast<void*>(m_iodemuxer.get()),
                m_index);
}

// Moving m_iodemuxer out makes a second Close return -1, so OnClose runs once per registration,
// even if it calls Close itself.
int32_t QVIOHandler::Close(uint32_t reasons) {
    if (!m_iodemuxer) return -1;
    // Kept until OnClose has returned, even when OnClose destroys this handler.
    std::shared_ptr<QVIODemux> demux = std::move(m_iodemuxer);
    demux->Unregister(this);
    OnClose(reasons);
    return 0;
}

int32_t QVIOHandler::EnsureEvent() {
    if (IsPlainHandle() || m_event >= 0) return 0;
    const int event = QV_OS::CreateEventHandle();
    if (event < 0) return -1;
    m_event.store(event);
    return 0;
}

int32_t QVIOHandler::SignalEvent() {
    // Loaded once, so the test and the signal use the same descriptor even if m_event changes
    // between them.
    const int event = m_event.load();
    if (event < 0) return -1;
    return QV_OS::SignalEventHandle(event) ? 0 : -1;
}
