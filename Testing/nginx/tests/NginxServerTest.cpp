// nginx started by NginxServer in folders whose paths hold blanks, letters
// outside ASCII and the letters nginx's configuration and the shell give a
// meaning to: it serves the folder's files.

#include "Testing/nginx/NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Testing/Support/TempDir.h"

namespace {

// The whole answer of nginx on `port` to a GET of `path`, or "" when it
// could not be asked; a read waits at most 10 s.
std::string Get(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    const timeval wait = {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
    }
    ::close(fd);
    return answer;
}

TEST(NginxServerTest, ServesFromFoldersWithAnyLetters) {
    const struct {
        const char* work;
        const char* root;
    } cases[] = {
        {"my games/tamberlyn \xC3\xA4/nginx", "my games/tamberlyn \xC3\xA4/server"},
        // A '$' is no variable in the work folder's path, which nginx is given
        // as its prefix, never in its configuration.
        {"quote\" back\\slash $5 ${x} trail\\", "quote\" back\\slash trail\\"},
        {"semi;colon {brace} #hash 'single' & | @ROOT@ @PORT@", "semi;colon {brace} #hash 'single' & | @USER@"},
        // The template's placeholders are filled before the served folder.
        {"work", "@PORT@ @ROOT@ @USER@ @RATE@"},
        {"line\nfeed, and one at the end\n", "line\nfeed root, and one at the end\n"},
        // nginx reads a '$' in a served folder's path as a variable unless
        // it is written as one that holds the letter.
        {"work", "price $5 ${x} $qv_dollar \\$y $"},
        {"work", "$uri$document_root{}$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.work) + " | " + c.root);
        qvtest::TempDir folder;
        folder.Write(std::string(c.root) + "/Bin/Game.cfg", "served from the folder\n");
        qvtest::NginxServer nginx(folder.File(c.root), folder.File(c.work));
        ASSERT_TRUE(nginx.Start()) << nginx.Failure();
        const std::string answer = Get(nginx.Port(), "/Bin/Game.cfg");
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "served from the folder\n") << answer;
        nginx.Stop();
    }
}

// With a rate, an answer sends at most that many bytes in each second begun
// since its request came: a file longer than the rate ends past the turn of
// a second, so three fetched one after the other take more than two
// seconds, and each comes whole.
TEST(NginxServerTest, ARatePacesEachAnswerPastTheTurnOfASecond) {
    constexpr uint64_t kRate = 40000;
    qvtest::TempDir folder;
    const std::string file(65536, 'q');
    folder.Write("server/Data/f.dat", file);
    qvtest::NginxServer nginx(folder.File("server"), folder.File("nginx"), kRate);
    ASSERT_TRUE(nginx.Start()) << nginx.Failure();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::string answer = Get(nginx.Port(), "/Data/f.dat");
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), file) << "answer " << i;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, std::chrono::seconds(2));
    std::printf("| three answers of 65536 bytes at %llu bytes a second | %lld ms |\n",
                static_cast<unsigned long long>(kRate),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
