/*
 * Serves a folder of files over HTTP on loopback from a background thread. Start binds a port,
 * hands the server's loop to a listener thread and returns once that loop runs. Each GET is
 * recorded under the lock, mapped by FileFor to a file name and read from disk anew, so a changed
 * file shows on the next load. Stop ends the loop and joins the thread; Start and the destructor
 * both go through it, so an object runs one server at most.
 */
#include "Testing/SampleRealm/PageServer.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace samplerealm {
namespace {

std::string TypeOf(const std::string& file) {
    const size_t dot = file.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    if (extension == "html") return "text/html; charset=utf-8";
    if (extension == "css") return "text/css";
    if (extension == "js") return "text/javascript";
    if (extension == "svg") return "image/svg+xml";
    if (extension == "png") return "image/png";
    return "application/octet-stream";
}

bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    *bytes = text.str();
    // An empty file still counts as read: inserting no characters sets the failure on `text`, not
    // on `file`.
    return static_cast<bool>(file) || file.eof();
}

}  // namespace

struct PageServer::Impl {
    httplib::Server server;
    std::thread listener;
};

PageServer::PageServer(std::string folder) : m_folder(std::move(folder)) {}

PageServer::~PageServer() { Stop(); }

std::string PageServer::FileFor(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return {};
    if (path == "/" || path == "/news") return "news.html";
    if (path.rfind("/error/", 0) == 0) return "error.html";
    const std::string name = path.substr(1);
    if (name.empty() || name.back() == '/') return {};
    // A dot anywhere, even in a folder's name, keeps the path as it is: "/New" gives "New.html",
    // but "/v1.2/notes" gives "v1.2/notes".
    return name.find('.') == std::string::npos ? name + ".html" : name;
}

bool PageServer::Start() {
    Stop();
    m_impl = std::make_unique<Impl>();
    const std::string folder = m_folder;
    m_impl->server.Get(".*", [this, folder](const httplib::Request& request, httplib::Response& response) {
        {
            // Recorded before the file is looked up, so paths answered 404 are listed too.
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request.path);
        }
        const std::string file = FileFor(request.path);
        std::string bytes;
        if (file.empty() || !ReadFile(folder + "/" + file, &bytes)) {
            response.status = 404;
            response.set_content("Not found\n", "text/plain");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(bytes, TypeOf(file));
    });
    const int port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        m_impl.reset();
        return false;
    }
    m_port = static_cast<uint16_t>(port);
    m_impl->listener = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    // A stop before the loop runs would be lost: wait until it does.
    while (!m_impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PageServer::Stop() {
    if (!m_impl) return;
    // The listener thread uses the Impl through a bare pointer, so it must be joined before the
    // reset destroys the server.
    m_impl->server.stop();
    if (m_impl->listener.joinable()) m_impl->listener.join();
    m_impl.reset();
}

std::vector<std::string> PageServer::Requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::string PageServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

}  // namespace samplerealm
