#pragma once
// ReportServer: a loopback HTTP/1.1 server for the report upload's tests,
// on plain sockets. It records each request's line, header lines and raw
// body (the head at most 64 KiB, the body as long as its Content-Length)
// and answers from a script: a status (200 unless set), an answer held for
// some milliseconds first, or a close without any answer. Each connection
// carries one request and is closed after the answer.
//
// Threads: the server runs on a thread of its own from Start until the
// object ends; every method may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReportServer {
public:
    struct Request {
        std::string line;                  // "POST /path HTTP/1.1"
        std::vector<std::string> headers;  // "Name: value", as received
        std::string body;
    };
    struct Answer {
        int status = 200;
        int holdMs = 0;      // waited before the answer
        bool close = false;  // no answer at all: the connection is closed
    };

    ReportServer() = default;
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: any free port); false when it cannot.
    bool Start(uint16_t port = 0);
    uint16_t Port() const { return m_port; }

    // Answers for the next requests, in order; then 200.
    void Script(std::vector<Answer> answers);
    std::vector<Request> Requests();
    // Drops the requests recorded so far (a benchmark's bodies are large).
    void ClearRequests();
    // Connections accepted so far.
    size_t Connections();
    // Waits until `count` requests are recorded; false after `timeoutMs`.
    bool WaitForRequests(size_t count, int timeoutMs = 10000);

    // The parts of a multipart body between its delimiter lines
    // ("--" + boundary + CR LF), without them; text before the first
    // delimiter is dropped.
    static std::vector<std::string> SplitParts(const std::string& body, const std::string& boundary);

private:
    void Serve();
    void Handle(int client);

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Answer> m_script;
    std::vector<Request> m_requests;
    size_t m_connections = 0;
};
