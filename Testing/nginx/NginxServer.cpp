#include "Testing/nginx/NginxServer.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"

namespace qvtest {

namespace {

// The script's own bound: 20 ports tried, each for at most 10 s.
constexpr std::chrono::minutes kScriptTimeout{5};

// Runs the script with its arguments (no shell): its exit code, and its
// standard output and standard error in one text.
ProgramRun RunScript(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QV_NGINX_SCRIPT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, ProgramErrors::kInOutput, kScriptTimeout);
}

}  // namespace

NginxServer::NginxServer(std::string root, std::string work, uint64_t bytesPerSecond)
    : m_root(std::move(root)), m_work(std::move(work)), m_rate(bytesPerSecond) {}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start() {
    const ProgramRun run = RunScript({"start", m_work, m_root, std::to_string(m_rate)});
    const std::vector<std::string> lines = Lines(run.output);
    // On success the port is its last line.
    const int port = run.exitCode == 0 && !lines.empty() ? std::atoi(lines.back().c_str()) : 0;
    if (port <= 0 || port > 65535) {
        m_failure = run.timedOut ? "nginx-server did not end" : run.output;
        while (!m_failure.empty() && m_failure.back() == '\n') m_failure.pop_back();
        if (m_failure.empty()) m_failure = "nginx-server ended with exit code " + std::to_string(run.exitCode);
        return false;
    }
    m_failure.clear();
    m_port = static_cast<uint16_t>(port);
    return true;
}

void NginxServer::Stop() {
    if (m_port == 0) return;
    RunScript({"stop", m_work});
    m_port = 0;
}

std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

}  // namespace qvtest
