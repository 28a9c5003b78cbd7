// A crash reaches the report server: a program crashes, its crash filter
// asks (answered Yes on standard error) and starts Courier from the
// program's folder; Courier, driven by the window layer's input script,
// builds the report package and sends it to a report server on a loopback
// port. Courier is the crashed program's child, not the test's: the test
// waits on what it leaves behind.

#include "Core/Common/FileLayer/WadFile.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Testing/ReportServer/ReportServer.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qvtest::Lines;

// Far more than a crash, a report and its upload take on a loaded machine.
constexpr std::chrono::seconds kRunTimeout{60};
constexpr char kEmail[] = "player@example.com";
constexpr char kDescription[] = "The gate crashed as I walked through it.";
constexpr char kThanks[] = "Error: Bug has been reported, thank you.";
constexpr char kSendFailed[] = "Error: Failed to send bug report, please try again later...";
constexpr char kDump[] = "crash_program_.dmp";

uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A package entry's CRC: the same polynomial without the inversions before
// and after (zlib's form inverts both).
uint32_t PackageCrc(const std::string& bytes) {
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The processes whose program is `program` (a zombie has no program left).
std::vector<pid_t> ProcessesRunning(const std::string& program) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        char target[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == program) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The upload's form fields by name, and the package it carried.
struct Upload {
    std::string line;
    std::map<std::string, std::string> fields;
    std::string attachmentName;
    std::string package;
};

Upload ReadUpload(const ReportServer::Request& request) {
    Upload upload;
    upload.line = request.line;
    std::string boundary;
    for (const std::string& header : request.headers) {
        const std::string prefix = "Content-Type: multipart/form-data; boundary=";
        if (header.rfind(prefix, 0) == 0) boundary = header.substr(prefix.size());
    }
    for (const std::string& part : ReportServer::SplitParts(request.body, boundary)) {
        const std::string field = "Content-Disposition: form-data; name=\"";
        const size_t headEnd = part.find("\r\n\r\n");
        if (part.rfind(field, 0) != 0 || headEnd == std::string::npos || part.size() < headEnd + 6) continue;
        const std::string name = part.substr(field.size(), part.find('"', field.size()) - field.size());
        // The value runs to the CR LF before the next delimiter.
        std::string value = part.substr(headEnd + 4, part.size() - headEnd - 6);
        if (name == "Attachment") {
            const size_t file = part.find("filename=\"");
            upload.attachmentName = part.substr(file + 10, part.find('"', file + 10) - file - 10);
            upload.package = value;
        } else {
            upload.fields[name] = value;
        }
    }
    return upload;
}

// A package's elements by name with their data; each element's CRC is
// checked against its stored bytes.
std::map<std::string, std::string> ReadPackage(const std::string& path) {
    std::map<std::string, std::string> contents;
    const std::string bytes = ReadFile(path);
    WadFile package(path, "", false);
    if (!package.Open(WadFile::kLoadAlways)) {
        ADD_FAILURE() << "the package does not open";
        return contents;
    }
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    for (const auto& [name, entry] : elements) {
        SharedPointer<WadElement> element;
        if (!package.LoadElement(name, element)) {
            ADD_FAILURE() << name << " does not load";
            continue;
        }
        const std::string stored = bytes.substr(static_cast<size_t>(element->GetDataOffset()),
                                                static_cast<size_t>(element->GetStoredSize()));
        EXPECT_EQ(PackageCrc(stored), element->GetCrc()) << name;
        contents[name] = std::string(reinterpret_cast<const char*>(element->GetData()),
                                     static_cast<size_t>(element->GetSize()));
    }
    return contents;
}

struct ReportCase {
    const char* name;
    const char* revisionFile;  // "revision.dat" beside the programs (null: none)
    int serverStatus;
    bool sent;                 // the report was thanked for
    const char* version;
    bool dumpInPackage;
    const char* buildLogLine;  // a line the package's build log holds
};

class CrashReportTest : public testing::Test {
protected:
    void SetUp() override {
        // The programs lie in a launcher bank of a game folder, where
        // Gatehouse's crash filter starts Courier; the game folder has no
        // "Lang.txt" unless a test writes one (none: the built-in texts).
        m_folder = m_dir.File("game/PatchClient/BankA");
        fs::create_directories(m_folder);
        fs::create_directory(m_dir.File("registry"));
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {QV_CRASH_PROGRAM, "crash_program"},
                 {QV_COURIER, "Courier"},
                 {QV_DOSSIER_LIBRARY, "libDossier.so"},
                 {QV_UI_LIBRARY, "libqv_ui.so"}}) {
            fs::copy_file(from, m_folder + "/" + to);
        }
        // The sample settings, sending to the loopback server, with the
        // crash program's log in place of the launcher's.
        std::string settings = ReadFile(QV_COURIER_INI);
        const std::string log = "Gatehouse.Log.txt";
        ASSERT_NE(settings.find(log), std::string::npos);
        settings.replace(settings.find(log), log.size(), "crash.log");
        settings.replace(settings.find("[Courier]\n"), 10, "[Courier]\nServerAddress=127.0.0.1\n");
        std::ofstream(m_folder + "/Courier.ini") << settings;
        ASSERT_TRUE(m_server.Start());
    }

    void TearDown() override {
        // No Courier may outlive the test.
        for (pid_t pid : ProcessesRunning(Courier())) kill(pid, SIGKILL);
    }

    std::string Courier() const { return m_folder + "/Courier"; }
    std::string Output() const { return m_dir.Read("output.txt"); }

    // Runs the crash program in the programs' folder; its output and
    // Courier's go to "output.txt" in the fixture's folder. Returns the
    // signal that ended it.
    int Crash(const std::vector<std::string>& steps) {
        std::string script;
        for (const std::string& step : steps) script += step + "\n";
        m_dir.Write("steps", script);
        std::vector<std::string> variables = {
            "QV_UI_BACKEND=headless",
            "QV_UI_SCRIPT=" + m_dir.File("steps"),
            "QV_REPORT_PORT=" + std::to_string(m_server.Port()),
            "QV_REGISTRY_DIR=" + m_dir.File("registry"),
        };
        for (char** variable = environ; *variable; ++variable) {
            if (std::string(*variable).rfind("DISPLAY=", 0) != 0) variables.emplace_back(*variable);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = m_folder + "/crash_program";
        std::string mode = "null-write";
        char* argv[] = {program.data(), mode.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, m_folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, m_dir.File("output.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "cannot start the crash program";
            return 0;
        }
        int status = 0;
        if (!qvtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kRunTimeout)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the crash program did not end in time";
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // Waits until no process runs the folder's Courier; one still running at
    // the limit is killed and the test fails.
    void ExpectCourierEnds() {
        if (qvtest::WaitFor([this] { return ProcessesRunning(Courier()).empty(); }, kRunTimeout)) return;
        for (pid_t pid : ProcessesRunning(Courier())) kill(pid, SIGKILL);
        ADD_FAILURE() << "Courier still runs\n" << Output();
    }

    std::string Gdb(const std::string& dump) {
        return qvtest::RunProgram({"gdb", "-nx", "-batch", "-ex", "bt 12", m_folder + "/crash_program", dump},
                                  qvtest::ProgramErrors::kInOutput)
            .output;
    }

    // Every file below the registry folder, in one text.
    std::string RegistryText() const {
        std::string text;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir.File("registry"))) {
            if (entry.is_regular_file()) text += ReadFile(entry.path());
        }
        return text;
    }

    qvtest::TempDir m_dir;
    std::string m_folder;
    ReportServer m_server;
};

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the dump's module data holds the runtime's own tables
// (over 256 MiB), more than one element of a package may hold: the report
// goes without it ("Failed to import" in its build log).
constexpr bool kDumpFitsAPackage = false;
#else
constexpr bool kDumpFitsAPackage = true;
#endif

TEST_F(CrashReportTest, ACrashReachesTheReportServer) {
    const ReportCase cases[] = {
        {.name = "a report",
         .revisionFile = nullptr,
         .serverStatus = 200,
         .sent = true,
         .version = "",
         .dumpInPackage = true,
         .buildLogLine = "Adding DMP File ./crash_program_.dmp\r\n"},
        {.name = "a revision the dump does not match",
         .revisionFile = "9.9\n",
         .serverStatus = 200,
         .sent = true,
         .version = "9.9",
         .dumpInPackage = false,
         .buildLogLine = "DMP File ./crash_program_.dmp doesn't match revision, not including in report\r\n"},
        {.name = "the server answering 500",
         .revisionFile = nullptr,
         .serverStatus = 500,
         .sent = false,
         .version = "",
         .dumpInPackage = true,
         .buildLogLine = "Adding DMP File ./crash_program_.dmp\r\n"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        fs::remove(m_folder + "/revision.dat");
        if (c.revisionFile) std::ofstream(m_folder + "/revision.dat") << c.revisionFile;
        fs::remove(m_dir.File("courier.png"));
        // Each run starts without the settings of the one before (Courier
        // would preset the e-mail).
        fs::remove_all(m_dir.File("registry"));
        fs::create_directory(m_dir.File("registry"));
        m_server.ClearRequests();
        m_server.Script({ReportServer::Answer{c.serverStatus, 0, false}});

        std::vector<std::string> steps = {
            "window Courier",
            std::string("type 1000 ") + kDescription,
            std::string("type 1002 ") + kEmail,
            "png " + m_dir.File("courier.png"),
            "click 1",
        };
        // A failed send leaves the dialog open: the player gives up with Escape.
        if (!c.sent) steps.push_back("key Escape");
        EXPECT_EQ(Crash(steps), SIGSEGV) << Output();

        // The prompt, answered on standard error; then Courier's upload.
        EXPECT_TRUE(Contains(Output(), "Error: A problem has occurred - Do you wish you report this error?\n"))
            << Output();
        ASSERT_TRUE(m_server.WaitForRequests(1, 60000)) << Output();
        const std::string line = c.sent ? kThanks : kSendFailed;
        EXPECT_TRUE(qvtest::WaitFor([&] { return Contains(Output(), line + "\n"); }, kRunTimeout)) << Output();
        if (c.sent) {
            EXPECT_TRUE(qvtest::WaitFor([&] { return !fs::exists(m_folder + "/" + kDump); }, kRunTimeout));
        }
        ExpectCourierEnds();
        std::printf("[ %s ] crash to Courier's end: %.1f s\n", c.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

        const std::string output = Output();
        EXPECT_EQ(Contains(output, kThanks), c.sent) << output;
        EXPECT_EQ(Contains(output, kSendFailed), !c.sent) << output;
        EXPECT_EQ(fs::exists(m_folder + "/" + kDump), !c.sent);

        const std::vector<ReportServer::Request> requests = m_server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const Upload upload = ReadUpload(requests[0]);
        EXPECT_EQ(upload.line, "POST /report_bug.pcgi HTTP/1.1");
        EXPECT_EQ(upload.fields, (std::map<std::string, std::string>{{"Product", "Tamber"},
                                                                     {"Version", c.version},
                                                                     {"Email", kEmail},
                                                                     {"Account", ""},
                                                                     {"AddlInfo", ""},
                                                                     {"Flags", "SentFromCourier|ClientCrash"},
                                                                     {"BugDesc", kDescription},
                                                                     {"submit", "Submit"}}));
        EXPECT_EQ(upload.attachmentName, "BugReport.wad");

        const std::string sent = m_dir.File("sent.wad");
        std::ofstream(sent, std::ios::binary) << upload.package;
        const std::map<std::string, std::string> package = ReadPackage(sent);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : package) names.push_back(name);
        std::vector<std::string> expected = {"CreateBugReportLog.txt", "Security.txt", "crash.log", "dxdiag.xml"};
        if (c.dumpInPackage && kDumpFitsAPackage) expected.insert(expected.begin() + 3, kDump);
        EXPECT_EQ(names, expected);
        if (package.count("Security.txt")) {
            EXPECT_EQ(package.at("Security.txt").size(), 340u);
            EXPECT_EQ(Crc(package.at("Security.txt")), 0xcf541f9eu);
        }
        for (const char* file : {"crash.log", "dxdiag.xml"}) {
            if (package.count(file)) {
                EXPECT_EQ(package.at(file), ReadFile(m_folder + "/" + file)) << file;
            }
        }
        if (package.count("CreateBugReportLog.txt")) {
            const std::string& log = package.at("CreateBugReportLog.txt");
            EXPECT_EQ(log.rfind(std::string("Revision: '") + c.version + "'\r\nBase Dir: './'\r\n", 0), 0u) << log;
            EXPECT_TRUE(Contains(log, c.buildLogLine)) << log;
            EXPECT_EQ(Contains(log, "Failed to import"), c.dumpInPackage && !kDumpFitsAPackage) << log;
        }
        if (package.count(kDump)) {
            const std::string dump = m_dir.File("sent.dmp");
            std::ofstream(dump, std::ios::binary) << package.at(kDump);
            const std::string backTrace = Gdb(dump);
            EXPECT_TRUE(Contains(backTrace, "CrashByNullWrite")) << backTrace;
        }

        EXPECT_TRUE(Contains(RegistryText(), kEmail));
        // The dialog shows the same before Send in every row: what differs
        // (revision, server answer) comes after the picture.
        EXPECT_TRUE(uitest::PngMatchesGolden(m_dir.File("courier.png"), QV_E2E_GOLDEN_DIR, "courier-report"));
        fs::remove(m_folder + "/" + kDump);
    }
}

// After a change to German the game folder's "Lang.txt" holds "de"; Courier,
// started by the crash filter from the bank, loads "de/Courier.lang" beside
// itself. Send with neither address nor account shows the German text of
// 3028 (boxes answer on standard error), and Escape ends the dialog.
TEST_F(CrashReportTest, CourierStartedFromABankShowsThePlayersLanguage) {
    constexpr char kGerman[] = "Bitte geben Sie Ihre E-Mail-Adresse oder Ihr Konto an.";
    m_dir.Write("game/Lang.txt", "de");
    fs::create_directory(m_folder + "/de");
    std::ofstream(m_folder + "/de/Courier.lang")
        << "Courier Deutsch (de)\n3028\nPlease enter a valid email address.\n" << kGerman << "\n";
    EXPECT_EQ(Crash({"window Courier", "click 1", "key Escape"}), SIGSEGV) << Output();
    EXPECT_TRUE(qvtest::WaitFor([&] { return Contains(Output(), std::string("Error: ") + kGerman + "\n"); },
                                kRunTimeout))
        << Output();
    ExpectCourierEnds();
    EXPECT_FALSE(Contains(Output(), "Please enter a valid email address.")) << Output();
    EXPECT_TRUE(m_server.Requests().empty());
}

}  // namespace
