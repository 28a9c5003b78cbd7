#include "Testing/nginx/NginxServer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace qvtest {

namespace {

// Runs the script with its arguments (no shell) and returns its exit status
// and standard output.
int RunScript(const std::vector<std::string>& arguments, std::string* output) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QV_NGINX_SCRIPT));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, QV_NGINX_SCRIPT, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return -1;
    }
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

NginxServer::NginxServer(std::string root, std::string work) : m_root(std::move(root)), m_work(std::move(work)) {}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start() {
    std::string output;
    if (RunScript({"start", m_work, m_root}, &output) != 0) return false;
    const int port = std::atoi(output.c_str());
    if (port <= 0 || port > 65535) return false;
    m_port = static_cast<uint16_t>(port);
    return true;
}

void NginxServer::Stop() {
    if (m_port == 0) return;
    std::string output;
    RunScript({"stop", m_work}, &output);
    m_port = 0;
}

std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

}  // namespace qvtest
