#pragma once
// How a second launcher asks the first to show its window. On Windows it
// walks the other process's windows; on Linux one process can't reach
// another's windows, so each launcher listens on a channel named from its
// process id in the user's runtime folder, and a second launcher asks
// through it. The first one then restores and raises its own windows.
//
// The channel is a Unix stream socket "<folder>/qv-gatehouse-<pid>", the
// folder being XDG_RUNTIME_DIR when set, else /tmp. It is created with mode
// 0600; a second launcher talks only to a socket of its own user with that
// mode, so nobody else's file can stand in for it. A channel left by a
// process that has gone refuses the connection: it is ignored, and removed
// when the next launcher opens its own. Asking waits at most 0.4 s for the
// connection and 0.4 s for the request, so a first launcher that does not
// read its channel never holds the second one up, and a signal to the
// second one ends it within a second.
//
// Threads: one thread uses a Listener (the launcher's main thread, in its
// tick, whose loop watches the channel); AskToRaise and RaiseOwnWindows may
// be called from any thread that owns no lock of the window layer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QVIOHandler;

namespace RaiseChannel {

// The channel's path for process `pid`.
std::string PathFor(uint32_t pid);

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Removes stale channels, then listens on this process's channel,
    // replacing a file a former process of the same id left. False when it
    // can't.
    bool Open();
    // The raise requests that arrived since the last call, without waiting.
    int Poll();
    // Has the calling thread's loop watch the open channel: a pass that
    // finds a connection there marks the channel, and the loop's wait ends.
    // False when the channel is not open or the thread has no loop.
    bool WatchFromLoop();
    // The requests that arrived (Poll), asked only when the loop marked the
    // channel since the last call or a connection taken earlier still waits
    // for its request; 0 otherwise, without a system call.
    int TakeMarkedRequests();

private:
    // A connection taken before its request came: read again at the next
    // call, until the asker's own bound has passed.
    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point since;
    };
    // Reads `peer`'s request: 1 when it came, 0 when it is wrong or the
    // peer ended (the peer is closed), -1 when nothing came yet.
    static int ReadRequest(int peer);

    int m_fd = -1;
    std::string m_path;
    std::vector<Waiting> m_waiting;
    std::unique_ptr<QVIOHandler> m_watch;  // registered with the watching thread's loop
    bool m_marked = false;                 // the loop found a connection since the last take
};

// Removes every channel of this user in the folder that refuses a
// connection (nobody listens); the number removed.
int RemoveStaleChannels();

// Asks process `pid` to raise its windows; true when its channel took the
// request.
bool AskToRaise(uint32_t pid);

// What RaiseOwnWindows did.
struct Raised {
    int windows = 0;       // shown top-level windows brought to the front
    int restored = 0;      // of them, those restored from minimised
    bool focused = false;  // the desktop gave the topmost one the focus
};

// Brings this process's shown top-level windows to the front, bottom first,
// so they keep their order (the launcher never covers its own box):
// each minimised one is restored, each is raised and activated, the
// topmost last. On a desktop, a window manager may refuse the focus to a
// program the player did not click: the windows are then still raised as
// far as it lets them, and the topmost is marked as demanding attention.
Raised RaiseOwnWindows();

// The log's words for what RaiseOwnWindows did.
std::string Described(const Raised& raised);

}  // namespace RaiseChannel
