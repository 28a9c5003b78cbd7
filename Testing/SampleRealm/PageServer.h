#pragma once
// PageServer: the realm's web pages on a loopback port of their own, so the
// launcher window shows them and a test can take them away alone.
//
// An address's path names a page of the folder: "/New" is "New.html",
// "/New/patching" is "New/patching.html", "/" and "/news" the news page,
// every "/error/<code>" the one error page (which shows its code); any other
// file of the folder (style sheet, script, images) is served as it is. The
// query is ignored. Paths with ".." and everything else are answered 404.
//
// Threads: the server answers on threads of its own; Start and Stop are for
// one thread, Requests for any.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace samplerealm {

class PageServer {
public:
    explicit PageServer(std::string folder);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Listens on 127.0.0.1 (a new port each time); false when it can't.
    bool Start();
    // Stops listening; later loads fail with a refused connection.
    void Stop();

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (empty or beginning with
    // '/'), the port of the last start.
    std::string Url(const std::string& path) const;

    // The paths requested so far (without their queries), in order.
    std::vector<std::string> Requests() const;

    // The file that answers a request path, relative to the folder; empty
    // when none does.
    static std::string FileFor(const std::string& path);

private:
    struct Impl;
    std::string m_folder;
    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_lock;  // guards m_requests, written on the server's threads
    std::vector<std::string> m_requests;
    uint16_t m_port = 0;
};

}  // namespace samplerealm
