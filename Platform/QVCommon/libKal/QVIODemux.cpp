/*
 * Turns a thread's registered handlers into poll arrays and runs those whose descriptors are
 * ready. Changes to the handler set mark the arrays stale, and QVIODemux rebuilds them before it
 * waits, so a handler added during a dispatch is first polled by a later wait. A handler's m_index
 * names its slot in m_positions, m_firstEntry gives the slot's range in m_entries, and
 * m_entryPosition leads from an entry back to its slot. Removing a handler or changing its
 * descriptor disables its entries at once, because a dispatch loop may be running over them.
 * WaitUntilReady dispatches nothing and watches the same entries through epoll or, failing that,
 * poll.
 */
#include "Platform/QVCommon/libKal/QVIODemux.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Platform/QVCommon/libKal/QVElapsedTime.h"
#include "Platform/QVCommon/libKal/QVEventHandle.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libKal/Profiler.h"

namespace {

// Sockets report a closed peer as an error, never as SIGPIPE.
void IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

// At process start, and again by every demultiplexer in case this object
// file's initialisers ran late.
[[maybe_unused]] const bool g_brokenPipesIgnored = (IgnoreBrokenPipes(), true);

// An empty mask gives 0, which Rebuild takes as the sign to disable the socket's entry. POLLRDHUP
// goes with reading so that a peer that shuts down its sending side wakes the reader.
short PollEventsOf(uint32_t mask) {
    short events = 0;
    if ((mask & QVIOHandler::kRead) != 0) events |= POLLIN | POLLRDHUP;
    if ((mask & QVIOHandler::kWrite) != 0) events |= POLLOUT;
    if ((mask & QVIOHandler::kExcept) != 0) events |= POLLPRI;
    return events;
}

// Only a zero-time poll is repeated after a signal. Repeating a timed one would start its full
// time-out again, so EINTR goes back to the caller, and WaitForInput treats it as a time-out.
int PollRetrying(pollfd* entries, nfds_t count, int timeoutMs) {
    int result;
    do {
        result = poll(entries, count, timeoutMs);
    } while (result < 0 && errno == EINTR && timeoutMs == 0);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// QVHandleRepository

QVHandleRepository::~QVHandleRepository() = default;

int32_t QVHandleRepository::Register(QVIOHandler* handler) {
    if (handler->GetHandle() == -1) return -1;
    m_handlers.PushBack(handler);
    m_needsRebuild = true;
    return 0;
}

int32_t QVHandleRepository::Unregister(QVIOHandler* handler) {
    // The owner test lets a handler that is already unlinked, or is on another list, pass through
    // without harming this list.
    if (handler->Owner() == &m_handlers) m_handlers.Remove(handler);
    m_needsRebuild = true;
    return 0;
}

int32_t QVHandleRepository::Update(QVIOHandler* handler, int, uint32_t) {
    if (handler->GetHandle() == -1) return -1;
    m_needsRebuild = true;
    return 0;
}

int32_t QVHandleRepository::Dump() {
    std::printf(" QVHandleRepository: this=%p\n", static_cast<void*>(this));
    if (m_handlers.Count() == 0) {
        std::printf("  --- EMPTY HANDLERS LIST ---\n");
        return 0;
    }
    std::printf(" --- Active Handlers ---\n");
    for (ListNode* node = m_handlers.First(); node != nullptr; node = m_handlers.Next(node)) {
        static_cast<QVIOHandler*>(node)->Dump();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// QVPollRepository

QVPollRepository::QVPollRepository() = default;

QVPollRepository::~QVPollRepository() {
    if (m_waitSet >= 0) close(m_waitSet);
}

int32_t QVPollRepository::Unregister(QVIOHandler* handler) {
    const int32_t index = handler->m_index;
    // m_index may be left over from an earlier layout, so it counts only when the slot still
    // points back at this handler; otherwise another handler's entries would be disabled.
    if (index >= 0 && index < m_inUse && m_positions[static_cast<size_t>(index)] == handler) {
        // The arrays stay in place until the next rebuild. The null slot makes Dispatch turn the
        // position away, so a handler destroyed after this call is not reached through it.
        m_positions[static_cast<size_t>(index)] = nullptr;
        DisableEntries(index);
    }
    handler->m_index = -1;
    return QVHandleRepository::Unregister(handler);
}

int32_t QVPollRepository::Update(QVIOHandler* handler, int oldHandle, uint32_t oldMask) {
    // A changed descriptor must not be polled under the old number until
    // the arrays are rebuilt; the old one may already be closed or reused.
    const int32_t index = handler->m_index;
    if (handler->GetHandle() != oldHandle && index >= 0 && index < m_inUse &&
        m_positions[static_cast<size_t>(index)] == handler) {
        DisableEntries(index);
    }
    return QVHandleRepository::Update(handler, oldHandle, oldMask);
}

void QVPollRepository::DisableEntries(int32_t position) {
    const auto p = static_cast<size_t>(position);
    // The range ends where the next position begins, which is why m_firstEntry holds one more
    // element than there are positions. poll skips negative descriptors, and clearing revents also
    // drops a result that the last poll already stored.
    for (int32_t e = m_firstEntry[p]; e < m_firstEntry[p + 1]; ++e) {
        m_entries[static_cast<size_t>(e)].fd = -1;
        m_entries[static_cast<size_t>(e)].revents = 0;
    }
}

// Lays the handlers out in list order and ends m_firstEntry with a closing mark. A plain handle
// followed by a socket gives m_firstEntry 0, 1, 3 and m_entryPosition 0, 1, 1, with m_inUse 2 and
// m_entriesInUse 3.
int32_t QVPollRepository::Rebuild() {
    m_needsRebuild = false;
    // Also serves as the version of the layout: the epoll set remembers this number and is made
    // again once it differs.
    ++m_rebuilds;
    const auto handlers = static_cast<size_t>(m_handlers.Count());
    // The arrays only grow.
    if (m_positions.size() < handlers) {
        m_positions.resize(handlers);
        m_firstEntry.resize(handlers + 1);
        m_entries.resize(2 * handlers);
        m_entryPosition.resize(2 * handlers);
    }
    // With no handlers the closing mark is still written at index 0, so one element must exist.
    if (m_firstEntry.empty()) m_firstEntry.resize(1);

    int32_t position = 0;
    int32_t entry = 0;
    auto addEntry = [&](int fd, short events) {
        m_entries[static_cast<size_t>(entry)] = pollfd{fd, events, 0};
        m_entryPosition[static_cast<size_t>(entry)] = position;
        ++entry;
    };
    for (ListNode* node = m_handlers.First(); node != nullptr; node = m_handlers.Next(node)) {
        auto* handler = static_cast<QVIOHandler*>(node);
        // A handler that lost its descriptor stays on the list but takes no position. The index of
        // -1 keeps Unregister and Update from touching a slot that now belongs to another handler.
        if (handler->GetHandle() == -1) {
            handler->m_index = -1;
            continue;
        }
        m_positions[static_cast<size_t>(position)] = handler;
        m_firstEntry[static_cast<size_t>(position)] = entry;
        handler->m_index = position;
        if (handler->IsPlainHandle()) {
            addEntry(handler->GetHandle(), POLLIN);
        } else {
            // A socket with no interest stays in the arrays with its
            // descriptor disabled: poll reports errors whatever is asked.
            const short events = PollEventsOf(handler->GetMask());
            addEntry(events != 0 ? handler->GetHandle() : -1, events);
            addEntry(handler->GetEvent(), POLLIN);
        }
        ++position;
    }
    m_firstEntry[static_cast<size_t>(position)] = entry;
    m_inUse = position;
    m_entriesInUse = entry;
    return 0;
}

// Polls only the tail of the array. Entries before fromPosition keep the revents of an earlier
// poll, so LowestReady has to start from the same position.
int QVPollRepository::Poll(int32_t fromPosition, int32_t timeoutMs) {
    const int32_t first = m_firstEntry[static_cast<size_t>(fromPosition)];
    return PollRetrying(m_entries.data() + first, static_cast<nfds_t>(m_entriesInUse - first),
                        timeoutMs < 0 ? -1 : timeoutMs);
}

int32_t QVPollRepository::LowestReady(int32_t fromPosition) const {
    for (int32_t e = m_firstEntry[static_cast<size_t>(fromPosition)]; e < m_entriesInUse; ++e) {
        if (m_entries[static_cast<size_t>(e)].revents != 0) return m_entryPosition[static_cast<size_t>(e)];
    }
    return -1;
}

// With positions 0 and 2 of three ready, the first poll leads to dispatching 0, a zero-time poll
// from 1 finds 2, and after 2 the base reaches 3 and the loop ends with a result of 2. As the base
// only moves forward, a busy handler can't keep the later ones from their turn.
int32_t QVPollRepository::WaitForInput(int32_t timeoutMs, QVElapsedTime* clock) {
    // An empty wait fails rather than blocking without anything to end it.
    if (m_inUse == 0) {
        if (clock != nullptr) clock->Update(0.0f);
        return -1;
    }
    static constexpr const char* kFunction = "QVPollRepository::WaitForInput";
    int result;
    int waitError;
    {
        ProfilerScope section("WaitForMultipleObjects", __FILE__, kFunction, __LINE__);
        result = Poll(0, timeoutMs);
        // Saved at once, because the profiler and the clock run before the result is examined and
        // may change errno.
        waitError = errno;
    }
    if (clock != nullptr) {
        ProfilerScope section("CalcElapsedTime", __FILE__, kFunction, __LINE__);
        clock->Update(0.0f);
    }

    ProfilerScope loop("While_True", __FILE__, kFunction, __LINE__);
    int32_t dispatched = 0;
    int32_t base = 0;
    for (;;) {
        if (result == 0) break;
        if (result < 0) {
            // A signal ends the wait like a time-out.
            if (waitError == EINTR && dispatched == 0) break;
            // Handlers that already ran are reported even if a later poll fails; -1 means that the
            // first wait itself failed.
            return dispatched > 0 ? dispatched : -1;
        }
        const int32_t position = LowestReady(base);
        if (position < 0) break;
        {
            ProfilerScope section("Dispatch", __FILE__, kFunction, __LINE__);
            Dispatch(position);
        }
        // Counts the position even when Dispatch closed the handler instead of processing it.
        ++dispatched;
        // Handlers may have registered or unregistered: the positions in
        // use are read again.
        base = position + 1;
        if (base >= m_inUse) break;
        ProfilerScope section("WaitForMultipleObjectsAgain", __FILE__, kFunction, __LINE__);
        result = Poll(base, 0);
    }
    return dispatched;
}

bool QVPollRepository::MakeWaitSet(const int* extra, int32_t extraCount) {
    if (m_waitSet >= 0) close(m_waitSet);
    m_waitSet = epoll_create1(EPOLL_CLOEXEC);
    // The layout number and the extras are recorded before anything can fail. A set that can't
    // take some descriptor is thus remembered as unusable, and the following waits go straight to
    // poll instead of trying again each time. If epoll_create1 itself fails, the next wait does
    // try again.
    m_waitSetRebuilds = m_rebuilds;
    m_waitSetWaits = 0;
    m_waitSetExtras.assign(extra, extra + std::max(extraCount, 0));
    m_waitSetUsable = false;
    if (m_waitSet < 0) return false;
    // One registration per descriptor, with every entry's interest in it.
    std::vector<std::pair<int, uint32_t>> wanted;
    const auto add = [&](int fd, short events) {
        // Leaves out disabled entries, whose descriptor is -1, and entries that ask for nothing.
        if (fd < 0 || events == 0) return;
        uint32_t mask = 0;
        if ((events & POLLIN) != 0) mask |= EPOLLIN;
        if ((events & POLLOUT) != 0) mask |= EPOLLOUT;
        if ((events & POLLPRI) != 0) mask |= EPOLLPRI;
        if ((events & POLLRDHUP) != 0) mask |= EPOLLRDHUP;
        // Adding a descriptor to an epoll set twice fails with EEXIST, which would make the whole
        // set unusable. If one entry wants descriptor 5 for reading and another wants it for
        // writing, it is therefore added once with both bits.
        for (auto& [known, bits] : wanted) {
            if (known == fd) {
                bits |= mask;
                return;
            }
        }
        wanted.emplace_back(fd, mask);
    };
    for (int32_t e = 0; e < m_entriesInUse; ++e) {
        const pollfd& entry = m_entries[static_cast<size_t>(e)];
        add(entry.fd, entry.events);
    }
    for (int fd : m_waitSetExtras) add(fd, POLLIN);
    for (const auto& [fd, mask] : wanted) {
        epoll_event event{};
        event.events = mask;
        event.data.fd = fd;
        // A closed descriptor or a file that is always ready (which poll
        // reports as such) can't be watched this way.
        if (epoll_ctl(m_waitSet, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    }
    m_waitSetUsable = true;
    return true;
}

int32_t QVPollRepository::WaitUntilReady(int32_t timeoutMs, const int* extra, int32_t extraCount) {
    const size_t extras = static_cast<size_t>(std::max(extraCount, 0));
    // The sizes are compared before the contents, so std::equal never reads past the end of extra.
    const bool sameSet = m_waitSet >= 0 && m_waitSetRebuilds == m_rebuilds && m_waitSetWaits < kWaitSetRenewal &&
                         m_waitSetExtras.size() == extras &&
                         std::equal(m_waitSetExtras.begin(), m_waitSetExtras.end(), extra);
    const bool useSet = sameSet ? m_waitSetUsable : MakeWaitSet(extra, extraCount);
    // Waits that fall back to poll count too, so an unusable set is also tried anew in time. A new
    // set starts at 0 and is 1 after its first wait; it serves 256 waits, and the next one
    // replaces it.
    ++m_waitSetWaits;
    const int waitMs = timeoutMs < 0 ? -1 : timeoutMs;
    int result;
    if (useSet) {
        // Only the number of results matters, never which descriptors they name, so a small buffer
        // does however many are ready.
        epoll_event ready[8];
        result = epoll_wait(m_waitSet, ready, 8, waitMs);
    } else {
        // The extra descriptors go behind the entries in use for the one
        // call; the arrays only grow, so this costs no allocation after the
        // first.
        const auto used = static_cast<size_t>(m_entriesInUse);
        const size_t total = used + extras;
        if (m_entries.size() < total) m_entries.resize(total);
        for (size_t i = used; i < total; ++i) m_entries[i] = pollfd{extra[i - used], POLLIN, 0};
        result = poll(m_entries.data(), static_cast<nfds_t>(total), waitMs);
        // Clears the borrowed entries, so the caller's descriptors don't linger in the array after
        // the call.
        for (size_t i = used; i < total; ++i) m_entries[i] = pollfd{-1, 0, 0};
    }
    // A signal that cut the wait short counts as something to look at.
    if (result < 0) return errno == EINTR ? 1 : -1;
    return result > 0 ? 1 : 0;
}

// Calls Process with the ready bits, or closes the handler when its descriptor is invalid. Either
// call may end in OnClose, which may destroy the handler, so nothing here uses it afterwards.
int32_t QVPollRepository::Dispatch(int32_t position) {
    QVIOHandler* handler = m_positions[static_cast<size_t>(position)];
    if (handler == nullptr) return -1;
    const pollfd& first = m_entries[static_cast<size_t>(m_firstEntry[static_cast<size_t>(position)])];
    if (handler->IsPlainHandle()) {
        if ((first.revents & POLLNVAL) != 0) {
            handler->Close(QVIOHandler::kAllBits);
            return -1;
        }
        ProfilerScope section("pHandler_Process", __FILE__, "QVPollRepository::Dispatch", __LINE__);
        // Hang-up and error states also arrive as kEvent; only an invalid descriptor is sorted out
        // above.
        return handler->Process(QVIOHandler::kEvent);
    }
    uint32_t ready = 0;
    if (!ReadSocketReadiness(handler, position, &ready)) {
        handler->Close(QVIOHandler::kAllBits);
        return -1;
    }
    return handler->Process(ready);
}

bool QVPollRepository::ReadSocketReadiness(QVIOHandler* handler, int32_t position, uint32_t* ready) {
    ProfilerScope section("WSAEnumNetworkEvents", __FILE__, "QVPollRepository::Dispatch", __LINE__);
    // The own event is reset when the poll found it signalled (reading it
    // otherwise only fails with EAGAIN); then the socket says what it is
    // ready for.
    const pollfd* entries = &m_entries[static_cast<size_t>(m_firstEntry[static_cast<size_t>(position)])];
    const int event = handler->GetEvent();
    // entries[1] is the event's entry. If it holds another descriptor, the event was made after
    // the last rebuild and was not polled, so it is reset without knowing its state.
    if (event >= 0 && (entries[1].fd != event || entries[1].revents != 0)) QV_OS::ResetEventHandle(event);
    // The poll that found this position ready ran after the previous
    // dispatch, so its answer for the socket stands while the entry still
    // asks what the handler wants; otherwise the socket is asked again.
    pollfd socket{handler->GetHandle(), PollEventsOf(handler->GetMask()), 0};
    // An earlier handler in the same call may have changed this one's mask. If it added kWrite,
    // the entry still lacks POLLOUT and its revents can't tell whether writing is possible, so a
    // new poll asks. A socket without interest has -1 in its entry and also takes that path when
    // its event fires.
    if (entries[0].fd == socket.fd && entries[0].events == socket.events && socket.fd >= 0) {
        socket.revents = entries[0].revents;
    } else if (PollRetrying(&socket, 1, 0) < 0) {
        return false;
    }
    if ((socket.revents & POLLNVAL) != 0) return false;
    *ready = 0;
    if ((socket.revents & POLLERR) != 0) {
        // A failed connect or a pending error is reported as read only; the
        // handler reads the error (SO_ERROR is left for it).
        *ready = QVIOHandler::kRead;
        return true;
    }
    if ((socket.revents & POLLOUT) != 0) *ready |= QVIOHandler::kWrite;
    // A hang-up counts as readable so that the handler meets the end of the stream in OnRead. poll
    // reports POLLHUP unasked, so OnRead can run for a handler whose mask lacks kRead.
    if ((socket.revents & (POLLIN | POLLHUP | POLLRDHUP)) != 0) *ready |= QVIOHandler::kRead;
    if ((socket.revents & POLLPRI) != 0) *ready |= QVIOHandler::kExcept;
    return true;
}

// ---------------------------------------------------------------------------
// QVIODemux

QVPerThreadData<QVIODemux>& QVIODemux::PerThreadData() {
    // Allocated once and not deleted, so it stays usable while other statics are destroyed at
    // exit.
    static auto* data = new QVPerThreadData<QVIODemux>("PTD QVIODemux");
    return *data;
}

// The demultiplexer belongs to the thread that constructs it; the wait methods assert this, so
// builds with NDEBUG don't check it.
QVIODemux::QVIODemux() : m_pHandleRepo(new QVPollRepository), m_owner(QV_OS::GetCurrentThreadId()) {
    IgnoreBrokenPipes();
}

QVIODemux::~QVIODemux() = default;

int32_t QVIODemux::WaitForInput(int32_t timeoutMs, QVElapsedTime* clock) {
    assert(QVThread::IsCallingThread(m_owner) && "a demultiplexer waits only on its own thread");
    if (!m_pHandleRepo) return -1;
    if (m_pHandleRepo->NeedsRebuild()) {
        ProfilerScope section("pHandleRepo_Rebuild", __FILE__, "QVIODemux::WaitForInput", __LINE__);
        // Must come before the wait: Register and mask changes only mark the arrays, and the poll
        // would otherwise run on the old layout.
        m_pHandleRepo->Rebuild();
    }
    return m_pHandleRepo->WaitForInput(timeoutMs, clock);
}

int32_t QVIODemux::WaitUntilReady(int32_t timeoutMs, const int* extra, int32_t extraCount) {
    assert(QVThread::IsCallingThread(m_owner) && "a demultiplexer waits only on its own thread");
    if (!m_pHandleRepo) return -1;
    // The rebuild also raises the layout number, which makes the repository replace its epoll set
    // before waiting.
    if (m_pHandleRepo->NeedsRebuild()) m_pHandleRepo->Rebuild();
    return m_pHandleRepo->WaitUntilReady(timeoutMs, extra, extraCount);
}

int32_t QVIODemux::Dump() {
    std::printf("QVIODemux::Dump this=%p m_pHandleRepo=%p\n", static_cast<void*>(this),
                static_cast<void*>(m_pHandleRepo.get()));
    if (!m_pHandleRepo) return -1;
    return m_pHandleRepo->Dump();
}

int32_t QVIODemux::Register(QVIOHandler* handler) {
    return m_pHandleRepo ? m_pHandleRepo->Register(handler) : -1;
}

int32_t QVIODemux::Unregister(QVIOHandler* handler) {
    return m_pHandleRepo ? m_pHandleRepo->Unregister(handler) : -1;
}

int32_t QVIODemux::Update(QVIOHandler* handler, int oldHandle, uint32_t oldMask) {
    return m_pHandleRepo ? m_pHandleRepo->Update(handler, oldHandle, oldMask) : -1;
}
