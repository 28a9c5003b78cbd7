/*
 * Accepts loopback connections one at a time on a background thread, records the request each one
 * carries and replies with the next scripted answer or a default one. Start opens the listener and
 * a wake pipe and launches Serve, which hands each accepted socket to Handle. One mutex guards the
 * script, the recorded requests and the connection count, since the test's threads and the
 * server's thread share them. The destructor wakes the thread through the pipe and joins it before
 * closing the descriptors.
 */
#include "Testing/ReportServer/ReportServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <fcntl.h>

namespace {

constexpr size_t kMaxHead = 64 * 1024;

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take part of the bytes, hence the loop; MSG_NOSIGNAL turns a client that has
        // already hung up into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

ReportServer::~ReportServer() {
    if (m_wake[1] >= 0) {
        const char byte = 0;
        // Nothing reads this byte, so the pipe stays readable: it cuts short a held answer in
        // Handle and then still ends the poll in Serve.
        [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
}

bool ReportServer::Start(uint16_t port) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return false;
    const int yes = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 16) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
        return false;
    }
    // With port 0 the kernel picks the port at bind, so the number is taken from getsockname and
    // not from the argument.
    m_port = ntohs(address.sin_port);
    // Started last, so the thread sees the listener and the pipe already set.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void ReportServer::Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Replaces whatever is left of an earlier script; it does not append.
    m_script.assign(answers.begin(), answers.end());
}

std::vector<ReportServer::Request> ReportServer::Requests() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void ReportServer::ClearRequests() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
}

size_t ReportServer::Connections() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

bool ReportServer::WaitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is checked before waiting, so requests that arrived before the call count too.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void ReportServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Looked at before the listener, so shutdown wins over a connection still waiting to be
        // accepted.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_connections;
        }
        Handle(client);
        close(client);
    }
}

void ReportServer::Handle(int client) {
    // The head: up to the empty line, at most 64 KiB.
    std::string data;
    size_t headEnd;
    char buffer[65536];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // Tested between reads; a head that grows past the limit is dropped unrecorded and
        // unanswered, though its connection was already counted.
        if (data.size() > kMaxHead) return;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
    }
    Request request;
    size_t at = 0;
    size_t lineEnd = data.find("\r\n");
    request.line = data.substr(0, lineEnd);
    at = lineEnd + 2;
    size_t contentLength = 0;
    // The last header's line end is the start of the empty line, so find returns headEnd there and
    // the loop stops at headEnd + 2. A request without headers skips the loop.
    while (at < headEnd) {
        lineEnd = data.find("\r\n", at);
        std::string header = data.substr(at, lineEnd - at);
        if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0)
            contentLength = static_cast<size_t>(std::strtoull(header.c_str() + 15, nullptr, 10));
        request.headers.push_back(std::move(header));
        at = lineEnd + 2;
    }
    // The reads for the head may already have taken in some or all of the body.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
        const ssize_t n = recv(client, buffer, std::min(sizeof buffer, contentLength - request.body.size()), 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<size_t>(n));
    }

    Answer answer;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_script.empty()) {
            answer = m_script.front();
            m_script.pop_front();
        }
        // Recorded before the hold and the reply, so a test can see the request while its answer
        // is still held.
        m_requests.push_back(std::move(request));
    }
    m_changed.notify_all();
    if (answer.close) return;
    if (answer.holdMs > 0) {
        // Held, but a closing server does not wait for it.
        pollfd wake{m_wake[0], POLLIN, 0};
        poll(&wake, 1, answer.holdMs);
    }
    const std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, text);
}

std::vector<std::string> ReportServer::SplitParts(const std::string& body, const std::string& boundary) {
    const std::string delimiter = "--" + boundary + "\r\n";
    std::vector<std::string> parts;
    size_t at = body.find(delimiter);
    // For boundary "B", the body "--B\r\nx\r\n--B\r\ny\r\n--B--\r\n" gives "x\r\n" and
    // "y\r\n--B--\r\n": the line end before a delimiter stays with its part, and the closing
    // "--B--" is not a delimiter here.
    while (at != std::string::npos) {
        const size_t start = at + delimiter.size();
        const size_t next = body.find(delimiter, start);
        parts.push_back(body.substr(start, next == std::string::npos ? std::string::npos : next - start));
        at = next;
    }
    return parts;
}
