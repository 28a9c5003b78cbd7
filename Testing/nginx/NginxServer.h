#pragma once
// NginxServer: Debian's nginx serving one folder on a loopback port, for
// tests and benchmarks that want a real server. It runs the nginx-server
// script beside this file; the server's configuration, logs and temporary
// files stay in a work folder of the caller's choice; both folders' paths
// may hold any letters. A rate paces every answer: at most that many bytes
// in each second begun since its request came (0: no limit). The destructor
// stops it.
// One thread uses an object.

#include <cstdint>
#include <string>

namespace qvtest {

class NginxServer {
public:
    NginxServer(std::string root, std::string work, uint64_t bytesPerSecond = 0);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False when nginx could not be started; Failure() then says why.
    bool Start();
    void Stop();

    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (which begins with '/').
    std::string Url(const std::string& path) const;
    // What the start script said when the last Start failed.
    const std::string& Failure() const { return m_failure; }

private:
    std::string m_root;
    std::string m_work;
    uint64_t m_rate = 0;
    uint16_t m_port = 0;
    std::string m_failure;
};

}  // namespace qvtest
