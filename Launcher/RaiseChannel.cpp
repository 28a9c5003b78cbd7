#include "Launcher/RaiseChannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace RaiseChannel {
namespace {

constexpr char kRequest[] = "raise\n";
constexpr char kChannelPrefix[] = "qv-gatehouse-";
// The longest a second launcher waits for the first one's channel to take
// the connection, and then the request: a launcher busy elsewhere (waiting
// for the game) does not accept, and its backlog fills.
constexpr time_t kExchangeSeconds = 1;
// The asker's own bound for each of the two, kept so that both together
// stay under a second: a signal to the asking launcher ends it within one.
constexpr suseconds_t kAskBoundMicroseconds = 400000;
// Connections waiting to be taken, and taken ones waiting for their request.
constexpr size_t kBacklog = 4;

bool AddressOf(const std::string& path, sockaddr_un* address) {
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket of this user that only this user may use.
bool IsOwnChannel(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0777) == 0600;
}

std::string ChannelFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
}

// True when `name` has the channels' form: the prefix, then digits only.
bool IsChannelName(const char* name) {
    const size_t prefix = sizeof(kChannelPrefix) - 1;
    if (std::strncmp(name, kChannelPrefix, prefix) != 0 || name[prefix] == '\0') return false;
    for (const char* p = name + prefix; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The serving window's messages: a connection waits on the channel (the
// window layer's watch), and the re-read of connections whose request has
// not come yet.
constexpr UINT kConnectionWaits = WM_APP + 0x51;
constexpr UINT_PTR kRereadTimer = 1;
// How often a connection taken before its request came is read again.
constexpr UINT kRereadMs = 20;
constexpr wchar_t kWindowClass[] = L"QVRaiseChannel";

}  // namespace

std::string PathFor(uint32_t pid) { return ChannelFolder() + "/" + kChannelPrefix + std::to_string(pid); }

int RemoveStaleChannels() {
    DIR* folder = opendir(ChannelFolder().c_str());
    if (folder == nullptr) return 0;
    int removed = 0;
    while (dirent* entry = readdir(folder)) {
        if (!IsChannelName(entry->d_name)) continue;
        const std::string path = ChannelFolder() + "/" + entry->d_name;
        sockaddr_un address{};
        if (!AddressOf(path, &address) || !IsOwnChannel(path)) continue;
        // A listener, even one whose backlog is full, never refuses; only a
        // socket nobody listens on does. Process ids repeat, so the id in
        // the name proves nothing.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED &&
            unlink(path.c_str()) == 0) {
            ++removed;
        }
        close(fd);
    }
    closedir(folder);
    return removed;
}

Listener::~Listener() {
    if (m_window) DestroyWindow(m_window);
    for (const Waiting& waiting : m_waiting) close(waiting.fd);
    if (m_fd < 0) return;
    close(m_fd);
    // Only the channel this process made goes.
    if (IsOwnChannel(m_path)) unlink(m_path.c_str());
}

bool Listener::Open() {
    RemoveStaleChannels();
    m_path = PathFor(static_cast<uint32_t>(getpid()));
    sockaddr_un address{};
    if (!AddressOf(m_path, &address)) return false;
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    // A file of a former process with this id; a folder or another user's
    // file makes the bind fail.
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) unlink(m_path.c_str());
    const mode_t mask = umask(0177);
    const bool bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    umask(mask);
    if (!bound || chmod(m_path.c_str(), 0600) != 0 || listen(m_fd, static_cast<int>(kBacklog)) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

int Listener::ReadRequest(int peer) {
    char text[sizeof(kRequest)] = {};
    const ssize_t got = recv(peer, text, sizeof(text) - 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    close(peer);
    return got == static_cast<ssize_t>(sizeof(kRequest) - 1) && std::memcmp(text, kRequest, got) == 0 ? 1 : 0;
}

int Listener::Poll() {
    if (m_fd < 0) return 0;
    // The asker writes its request at once after connecting; a connection
    // taken in between waits for it, at most as long as the asker waits
    // and no more of them than the backlog holds.
    const auto now = std::chrono::steady_clock::now();
    for (int peer; (peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) m_waiting.push_back({peer, now});
    int requests = 0;
    std::vector<Waiting> still;
    for (const Waiting& waiting : m_waiting) {
        const int read = ReadRequest(waiting.fd);
        if (read > 0) ++requests;
        if (read >= 0) continue;
        if (still.size() < kBacklog && now - waiting.since <= std::chrono::seconds(kExchangeSeconds)) {
            still.push_back(waiting);
        } else {
            close(waiting.fd);
        }
    }
    m_waiting = std::move(still);
    return requests;
}

bool Listener::ServeFromMessages(Serve serve) {
    if (m_fd < 0 || m_window) return false;
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Listener::WindowProc;
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassW(&windowClass) != 0;
    }();
    if (!registered) return false;
    // Never shown: it only receives the messages that every loop of this
    // thread dispatches.
    m_window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!m_window) return false;
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_serve = serve;
    if (!UiPostWhenReadable(m_window, m_fd, kConnectionWaits)) {
        DestroyWindow(m_window);
        m_window = nullptr;
        return false;
    }
    return true;
}

LRESULT Listener::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* listener = reinterpret_cast<Listener*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (listener && (message == kConnectionWaits || (message == WM_TIMER && wParam == kRereadTimer))) {
        listener->TakeRequests();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Listener::TakeRequests() {
    const int requests = Poll();
    // Watched again only now: the connections it had are taken.
    UiPostWhenReadable(m_window, m_fd, kConnectionWaits);
    if (m_waiting.empty()) {
        KillTimer(m_window, kRereadTimer);
    } else {
        SetTimer(m_window, kRereadTimer, kRereadMs, nullptr);
    }
    if (requests > 0 && m_serve) m_serve(requests);
}

bool AskToRaise(uint32_t pid) {
    const std::string path = PathFor(pid);
    sockaddr_un address{};
    if (!AddressOf(path, &address) || !IsOwnChannel(path)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Both the connect (which waits for room in the listener's backlog) and
    // the send are bounded by the send time-out.
    const timeval bound{0, kAskBoundMicroseconds};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    bool asked = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kRequest) - 1);
    close(fd);
    return asked;
}

Raised RaiseOwnWindows() {
    const DWORD self = static_cast<DWORD>(getpid());
    // An open menu (the system menu) closes as at a press elsewhere: the
    // player asked for the window, not for the menu left open over it.
    EndMenu();
    // Taken first, topmost first: raising a window changes the order walked.
    std::vector<HWND> own;
    for (HWND window = GetTopWindow(nullptr); window != nullptr; window = GetWindow(window, GW_HWNDNEXT)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == self && IsWindowVisible(window)) own.push_back(window);
    }
    Raised raised;
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
        if (IsIconic(*it)) {
            ShowWindow(*it, SW_RESTORE);
            ++raised.restored;
        }
        raised.focused = SetForegroundWindow(*it) != FALSE;
        ++raised.windows;
    }
    return raised;
}

std::string Described(const Raised& raised) {
    if (raised.windows == 0) return "no window of this one is shown";
    std::string text = std::to_string(raised.windows) + " window(s) raised, " + std::to_string(raised.restored) +
                       " of them restored from minimised; ";
    text += raised.focused ? "the topmost has the focus"
                           : "the desktop did not give the topmost the focus, so it is marked as demanding attention";
    return text;
}

}  // namespace RaiseChannel
