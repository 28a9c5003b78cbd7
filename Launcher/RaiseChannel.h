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
// A request is served by whichever message loop of the listening thread
// runs when it comes: the launcher dialog's, the About box's nested modal
// loop or the system menu's. The channel is watched as window messages are
// (a hidden window of its own gets a message once a connection waits), not
// from the launcher's tick, which a nested loop does not run.
//
// Threads: one thread uses a Listener (the launcher's main thread, which
// runs its windows); AskToRaise and RaiseOwnWindows may be called from any
// thread that owns no lock of the window layer.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/WinCompat/WinDef.h"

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
    // Serves the open channel from the calling thread's message loops: once
    // requests came (Poll), `serve` is called with their number, from the
    // dispatch of a message in whatever loop of the thread runs. A
    // connection taken before its request came is read again every 20 ms
    // until it has, within the asker's bound. False when the
    // channel is not open or its window can't be made.
    using Serve = void (*)(int requests);
    bool ServeFromMessages(Serve serve);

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
    // The serving window's procedure: a connection or a re-read is due.
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void TakeRequests();

    int m_fd = -1;
    std::string m_path;
    std::vector<Waiting> m_waiting;
    HWND m_window = nullptr;  // the hidden window the loops post to
    Serve m_serve = nullptr;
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
