// The faults of the patch road as one table, over PatchRun in a process of
// its own, the scripted patch server and the HTTP fault server with the
// sample game: killed runs, cut bodies, error statuses, ranges answered
// whole, wrong lengths, a full disk, forged package headers and a stalled
// server. Every row ends with the install equal to the new build or a clear
// failure code with every file whole (old or new) and nothing written
// outside the install; a later run against a healthy server ends with the
// new build.

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"

extern char** environ;

namespace {

using qvtest::HttpFault;

void Pass() { QVThread::Current()->RunOnce(false, false); }

uint32_t Crc(const std::string& bytes) { return Crc32Update(bytes.data(), bytes.size(), 0); }

// One PatchRun process; the test's loop runs the patch server meanwhile.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::string& output) : m_output(output) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    // Pumps the loop until the child exits or `condition` holds; false on
    // the time-out. Between passes the thread sleeps until the loop has work
    // or a millisecond has passed, so the wait leaves the processor to the
    // child.
    bool PumpUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QVThread::Current()->WaitForWork(1);
            Pass();
            Reap();
            if (m_exited) return condition();
        }
        return true;
    }
    bool WaitExit() {
        PumpUntil([&] { return m_exited; });
        return m_exited;
    }
    void Kill() {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_exited = true;
        m_status = -1;
    }
    int Status() const { return m_status; }

private:
    void Reap() {
        int status = 0;
        if (!m_exited && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }

    std::string m_output;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = -1;
};

uint64_t FileSize(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

class PatchRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        ASSERT_TRUE(samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES));
        ASSERT_TRUE(samplebuild::WriteServerTree(description, 2, tree.Path(), &catalogue, &error)) << error;
        ASSERT_TRUE(http.Start());
        ASSERT_TRUE(patchServer.Start());
        ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 2, 2));
        for (int build : {1, 2}) {
            for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, build)) {
                if (file.package == "Base") {
                    const std::string name = file.tarFileName.empty() ? file.srcFileName : file.tarFileName;
                    builds[name].insert(Crc(file.bytes));
                    if (build == 2) latest[name] = Crc(file.bytes);
                }
            }
        }
    }
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    std::string Install() const { return root.Path() + "/install"; }
    void FreshInstall() {
        std::filesystem::remove_all(Install());
        std::string error;
        ASSERT_TRUE(samplebuild::WriteInstall(description, 1, Install(), &error)) << error;
    }
    std::vector<std::string> Arguments(uint32_t httpTimeoutMs, uint64_t freeSpace = 0) const {
        std::vector<std::string> arguments = {QV_PATCHRUN, Install(), "127.0.0.1", std::to_string(patchServer.Port()),
                                              "Base", "--data", QV_MESSAGE_MODULES, "--http-timeout",
                                              std::to_string(httpTimeoutMs)};
        if (freeSpace != 0) arguments.insert(arguments.end(), {"--free-space", std::to_string(freeSpace)});
        return arguments;
    }
    // Files of "Base" that are neither their old nor their new bytes.
    std::string Damaged() const {
        std::string out;
        for (const auto& [name, crcs] : builds) {
            const std::string path = Install() + "/" + name;
            std::string bytes;
            if (FILE* file = std::fopen(path.c_str(), "rb")) {
                char buffer[65536];
                size_t count = 0;
                while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
                std::fclose(file);
            }
            if (crcs.count(Crc(bytes)) == 0 && !(name == "Data/new.txt" && bytes.empty())) out += name + " ";
        }
        return out;
    }
    std::string NotLatest() const {
        std::string out;
        for (const auto& [name, crc] : latest) {
            std::string bytes;
            if (FILE* file = std::fopen((Install() + "/" + name).c_str(), "rb")) {
                char buffer[65536];
                size_t count = 0;
                while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
                std::fclose(file);
            }
            if (Crc(bytes) != crc) out += name + " ";
        }
        return out;
    }
    std::set<std::string> RootEntries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    samplebuild::Description description;
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::TempDir tree;
    qvtest::TempDir root;  // holds the install and nothing else
    qvtest::TempDir output;
    qvtest::HttpFaultServer http{tree.Path()};
    PatchServer patchServer{QV_MESSAGE_MODULES};
    std::map<std::string, std::set<uint32_t>> builds;  // file: its CRCs at builds 1 and 2
    std::map<std::string, uint32_t> latest;
};

TEST_F(PatchRoadTest, EveryFaultEndsInTheNewBuildOrAClearFailureWithWholeFiles) {
    const std::string game = Install() + "/Bin/Game";
    const std::string wad = Install() + "/Data/Base.wad";
    struct Row {
        const char* what;
        std::string path;        // the faulty path on the server
        HttpFault fault;
        int status;              // PatchRun's exit status; -1: killed
        std::string killWhen;    // killed once this file has bytes
        std::function<void()> before;
        std::function<void()> heal;
        uint32_t httpTimeoutMs = 10000;
        uint64_t freeSpace = 0;  // the free space downloads see (0: the disk's)
    };
    uint32_t headerGzipBytes = 0;
    for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 2)) {
        if (file.srcFileName == "Data/Base.wad") headerGzipBytes = static_cast<uint32_t>(file.headerGzip.size());
    }
    const std::string headerPath = "/" + samplebuild::HeaderFileName("Data/Base.wad");
    const std::string forged = samplebuild::Gzip(std::string(200, 'F'));
    const std::string headerBytes = [&] {
        std::string bytes;
        for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 2)) {
            if (file.srcFileName == "Data/Base.wad") bytes = file.headerGzip;
        }
        return bytes;
    }();
    ASSERT_GT(headerGzipBytes, 0u);
    const std::vector<Row> rows = {
        {"healthy", "", {}, 0, "", nullptr, nullptr},
        {"kill -9 in a throttled whole file", "/Bin/Game", HttpFault::Throttle(8000), -1, game + ".tmp", nullptr,
         nullptr},
        {"kill -9 in a package", "/Data/Base.wad", HttpFault::Throttle(4000), -1, wad + ".tmp", nullptr, nullptr},
        {"a cut body", "/Bin/Game", HttpFault::CutBody(1000), 9, "", nullptr, nullptr},
        {"404", "/Data/readme.txt.gz", HttpFault::Status(404), 9, "", nullptr, nullptr},
        {"200 for a range", "/Data/Base.wad", HttpFault::IgnoreRange(), 9, "", nullptr, nullptr},
        {"a wrong length", "/Data/new.txt", HttpFault::WrongLength(10), 9, "", nullptr, nullptr},
        // A link left at a temporary's name is replaced, never written through:
        // the disk is full through the free space the run is given.
        {"a full disk", "", {}, 17, "", nullptr, nullptr, 10000, 4096},
        {"a forged package header", "", {}, 9, "",
         [&] { tree.Write(headerPath.substr(1), forged); },
         [&] { tree.Write(headerPath.substr(1), headerBytes); }},
        {"a stalled server", "/Bin/Game", HttpFault::Stall(1000), 9, "", nullptr, nullptr, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FreshInstall();
        http.ClearFaults();
        if (!row.path.empty()) http.SetFault(row.path, row.fault);
        if (row.before) row.before();
        {
            Child child(Arguments(row.httpTimeoutMs, row.freeSpace), output.File("run.txt"));
            ASSERT_TRUE(child.Started());
            if (!row.killWhen.empty()) {
                ASSERT_TRUE(child.PumpUntil([&] { return FileSize(row.killWhen) > 0; }));
                child.Kill();
            } else {
                ASSERT_TRUE(child.WaitExit());
                EXPECT_EQ(child.Status(), row.status) << output.Read("run.txt");
            }
        }
        EXPECT_EQ(Damaged(), "") << output.Read("run.txt");
        if (row.status == 0) {
            EXPECT_EQ(NotLatest(), "");
        }
        if (row.status != 0 && row.status != -1) {
            EXPECT_NE(output.Read("run.txt").find("batch failed " + std::to_string(row.status)), std::string::npos);
        }
        EXPECT_EQ(RootEntries(), std::set<std::string>{"install"});

        std::printf("| %s | %s |\n", row.what,
                    row.status == -1 ? "killed" : row.status == 0 ? "new build" : ("failed " + std::to_string(row.status)).c_str());
        // The same install against a healthy server.
        http.ClearFaults();
        if (row.heal) row.heal();
        Child again(Arguments(10000), output.File("again.txt"));
        ASSERT_TRUE(again.WaitExit());
        EXPECT_EQ(again.Status(), 0) << output.Read("again.txt");
        EXPECT_EQ(NotLatest(), "");
        EXPECT_EQ(RootEntries(), std::set<std::string>{"install"});
    }
}

}  // namespace
