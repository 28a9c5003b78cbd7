#include "Testing/SampleRealm/SampleRealm.h"

#include "Core/Common/MessageManager/MessageManager.h"
#include "Launcher/LauncherInstance.h"
#include "Platform/QVCommon/libKal/ProgramInstance.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/LoginServer/LoginServer.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/SampleRealm/LogSteps.h"
#include "Testing/SampleRealm/PageServer.h"
#include "Testing/SampleRealm/RoadProcesses.h"
#include "Testing/Support/RefusedPort.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/nginx/NginxServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace samplerealm {
namespace {

constexpr char kGameClient[] = "Tamberlyn";  // in "Bin/"
// The error pages' address: the realm serves no pages; the address is shown.
constexpr char kErrorPages[] = "http://127.0.0.1:1/error/";

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The short name of a process (a zombie's too), without the mark a
// launcher's start puts on it (launcher_instance::MarkOf).
std::string ProcessName(int pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "?";
    return launcher_instance::WithoutMark(stat.substr(open + 1, close - open - 1));
}

// A process's state letter and parent id from its stat line; false when
// the process is gone.
bool StateAndParent(int pid, std::string* state, int* parent) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return false;
    std::istringstream rest(stat.substr(close + 2));
    return static_cast<bool>(rest >> *state >> *parent);
}

// A launcher under its name or its old one, not a launcher's child before
// its exec: the program of a launcher's bank, on `program` when not null.
bool IsLauncher(int pid, std::string* program = nullptr) {
    std::string path;
    if (!QV_OS::ReadProgramInstance(static_cast<uint32_t>(pid), &path)) return false;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name != ProgramNames::kGatehouse && name != ProgramNames::kOldLauncher) return false;
    if (program != nullptr) *program = path;
    return true;
}

bool Copy(const std::string& from, const std::string& to, bool program) {
    if (QV_OS::CopyFile(from.c_str(), to.c_str()) != 0) return false;
    return !program || chmod(to.c_str(), 0755) == 0;
}

bool Load(const std::string& description, samplebuild::Description* read, std::string* error) {
    return samplebuild::ReadDescription(description, *read, error);
}

using qvtest::RefusedPort;

}  // namespace

std::string LauncherBackend(bool window, const char* backend, const char* display) {
    if (!window) return "headless";
    if (backend != nullptr) return backend;
    return display != nullptr && *display != '\0' ? "" : "headless";
}

std::string ErrorMeaning(const std::string& code, bool german) {
    if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) return std::string();
    const std::string table = ReadText(std::string(QV_SAMPLE_PAGES) + "/errors.js");
    // An entry reads `  <code>: ["<English>",\n        "<German>"],`.
    size_t at = table.find("\n  " + code + ": [");
    if (at == std::string::npos) return std::string();
    for (int skip = german ? 1 : 0; skip >= 0; --skip) {
        const size_t open = table.find('"', at);
        const size_t close = open == std::string::npos ? open : table.find('"', open + 1);
        if (close == std::string::npos) return std::string();
        if (skip == 0) return table.substr(open + 1, close - open - 1);
        at = close + 1;
    }
    return std::string();
}

SampleRealm::SampleRealm(Options options) : m_options(std::move(options)) {
    if (m_options.description.empty()) m_options.description = QV_REALM_DESCRIPTION;
    static int realms = 0;
    m_eventName = "/qv-realm-" + std::to_string(getpid()) + "-" + std::to_string(++realms);
}

SampleRealm::~SampleRealm() {
    KillRoad();
    m_pages.reset();
    m_nginx.reset();
    m_patch.reset();
    m_login.reset();
    // Processes left by what this process starts next (another realm's
    // nginx among them) are no longer collected here.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

uint32_t SampleRealm::Crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

bool SampleRealm::WriteInstall(std::string* error) {
    const std::string game = Game();
    if (QV_OS::Exists((game + "/AppStart.dat").c_str())) return WriteInterface(error);
    samplebuild::Description description;
    if (!Load(m_options.description, &description, error)) return false;
    if (!samplebuild::WriteInstall(description, 1, game, error)) return false;
    const std::string bank = game + "/PatchClient/BankA";
    const std::string modules = bank + "/Data/Messages";
    if (QV_OS::MakeDirectories(modules.c_str(), 0) != 0) {
        *error = "cannot make " + modules;
        return false;
    }
    for (const char* module : {"BaseMessages.xml", "ExtendedBaseMessages.xml", "LoginMessages.xml",
                               "PatchMessages.xml"}) {
        if (!Copy(std::string(QV_MESSAGE_MODULES) + "/" + module, modules + "/" + module, false)) {
            *error = std::string("cannot copy the message module ") + module;
            return false;
        }
    }
    // Kickoff shows its warning through the window layer, found beside it.
    const bool copied = Copy(QV_KICKOFF, game + "/Kickoff", true) && Copy(QV_UI_LIBRARY, game + "/libqv_ui.so", false) &&
                        Copy(QV_GATEHOUSE, bank + "/Gatehouse", true) &&
                        Copy(QV_PORTICO_STANDIN, bank + "/libPortico.so", false) &&
                        Copy(QV_UI_LIBRARY, bank + "/libqv_ui.so", false) &&
                        Copy(QV_GAMECLIENT_STANDIN, game + "/Bin/" + kGameClient, true);
    // The crash filter starts Courier beside Gatehouse; its English texts
    // lie in the language folders beside it, one for each English code.
    bool courier = Copy(QV_COURIER, bank + "/Courier", true) &&
                   Copy(QV_DOSSIER_LIBRARY, bank + "/libDossier.so", false) &&
                   Copy(QV_COURIER_INI, bank + "/Courier.ini", false);
    for (const char* code : {"en-US", "en-GB"}) {
        const std::string folder = bank + "/" + code;
        courier = courier && QV_OS::MakeDirectories(folder.c_str(), 0) == 0 &&
                  Copy(std::string(QV_COURIER_TEXTS) + "/" + code + "/Courier.lang", folder + "/Courier.lang", false);
    }
    // The launcher's old name, which the start file names; its new name
    // stays beside it, for the restart into the other bank to find.
    const bool oldName = !m_options.oldLauncherName ||
                         (Copy(QV_GATEHOUSE, bank + "/" + ProgramNames::kOldLauncher, true) &&
                          WriteText(game + "/AppStart.dat",
                                    std::string("./PatchClient/BankA/") + ProgramNames::kOldLauncher + " -r"));
    if (!copied || !courier || !oldName) {
        *error = "cannot copy the programs into the install";
        return false;
    }
    return !m_options.window || WriteWindow(bank, error);
}

// An install kept from an earlier run gets the interface library of this
// run's mode in each bank (the stand-in, or the real window's), so runs with
// and without the window take turns on one install.
bool SampleRealm::WriteInterface(std::string* error) {
    const std::string library = m_options.window ? QV_PORTICO : QV_PORTICO_STANDIN;
    const std::string wanted = ReadText(library);
    for (const char* name : {"BankA", "BankB"}) {
        const std::string bank = Game() + "/PatchClient/" + name;
        if (!QV_OS::Exists(bank.c_str())) continue;
        const bool complete = !m_options.window || QV_OS::Exists((bank + "/PageHost").c_str());
        if (complete && ReadText(bank + "/libPortico.so") == wanted) continue;
        const bool written =
            m_options.window ? WriteWindow(bank, error) : Copy(library, bank + "/libPortico.so", false);
        if (!written) {
            if (error->empty()) *error = "cannot write the interface library into " + bank;
            return false;
        }
    }
    return true;
}

// The real window in a bank: Portico over the stand-in, PageHost, the
// language files ("<code>/Gatehouse.lang") and the local pages
// ("web/<code>/"), each under the code the language change writes. The
// English folder that stands for a second code is a link in the sources and
// a copy here.
bool SampleRealm::WriteWindow(const std::string& bank, std::string* error) {
    std::error_code failed;
    const auto options = std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy(QV_LANGUAGE_FILES, bank, options, failed);
    if (!failed) std::filesystem::copy(QV_LOCAL_PAGES, bank + "/web", options, failed);
    const bool copied = !failed && Copy(QV_PORTICO, bank + "/libPortico.so", false) &&
                        Copy(QV_PAGEHOST, bank + "/PageHost", true);
    if (!copied) *error = "cannot copy the window into the install";
    return copied;
}

// The realm's copy of its pages.
bool SampleRealm::WritePages(std::string* error) {
    std::error_code failed;
    std::filesystem::remove_all(Pages(), failed);
    std::filesystem::copy(QV_SAMPLE_PAGES, Pages(), std::filesystem::copy_options::recursive, failed);
    if (failed) *error = "cannot copy the realm's pages";
    return !failed;
}

// The account in the pages' "account.js", which the pages a launcher may
// show first load: each of them then fills the launcher's fields and presses
// Login by itself (no password in any address). Withdrawn once a launcher of
// the road has signed in, so the page of a launcher restarted with its pass
// key, or one loaded again later, presses nothing.
void SampleRealm::OfferAccount(bool offered) {
    m_accountOffered = offered;
    std::string text = ReadText(std::string(QV_SAMPLE_PAGES) + "/account.js");
    if (offered) {
        // A script string: quotes, backslashes and "<" escaped.
        const auto quoted = [](const std::string& value) {
            std::string out = "\"";
            for (const char c : value) {
                if (c == '"' || c == '\\') {
                    out += '\\';
                    out += c;
                } else if (c == '<') {
                    out += "\\x3c";
                } else {
                    out += c;
                }
            }
            return out + "\"";
        };
        text += "realmAccount = {user: " + quoted(m_options.user) + ", password: " +
                quoted(m_options.typed.empty() ? m_options.password : m_options.typed) + "};\n";
    }
    // Whole or not at all: the page server may read it meanwhile.
    const std::string path = Pages() + "/account.js";
    std::error_code failed;
    if (WriteText(path + ".new", text)) std::filesystem::rename(path + ".new", path, failed);
}

bool SampleRealm::StartPages() {
    if (!m_pages) m_pages = std::make_unique<PageServer>(Pages());
    if (!m_pages->Start()) return false;
    std::string error;
    return WriteConfigs(&error);
}

std::vector<std::string> SampleRealm::PagesRequested() const {
    return m_pages ? m_pages->Requests() : std::vector<std::string>{};
}

std::vector<int> SampleRealm::RunningLaunchers() {
    std::vector<int> launchers;
    for (int pid : RoadRunning(m_seen)) {
        if (IsLauncher(pid)) launchers.push_back(pid);
    }
    return launchers;
}

// The player's script for the real window: once the launcher has asked for
// an error page (since `pagesFrom`), the player closes the window, here as a
// logout would, with SIGTERM. True once it did.
bool SampleRealm::CloseOnErrorPage(size_t pagesFrom) {
    if (!m_options.window || !m_pages) return false;
    const std::vector<std::string> pages = m_pages->Requests();
    const bool error = std::any_of(pages.begin() + static_cast<long>(std::min(pagesFrom, pages.size())), pages.end(),
                                   [](const std::string& page) { return page.rfind("/error/", 0) == 0; });
    if (!error) return false;
    for (int pid : RunningLaunchers()) {
        m_killed.insert(pid);
        kill(pid, SIGTERM);
    }
    return true;
}

void SampleRealm::StopPages() {
    if (m_pages) m_pages->Stop();
}

std::vector<SampleRealm::Expected> SampleRealm::LatestFiles() const {
    samplebuild::Description description;
    std::string error;
    std::vector<Expected> files;
    if (!Load(m_options.description, &description, &error)) return files;
    for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, m_options.build)) {
        const std::string name = file.tarFileName.empty() ? file.srcFileName : file.tarFileName;
        if (file.package == "PatchClient") {
            for (const char* bank : {"BankA", "BankB"}) {
                files.push_back({Game() + "/PatchClient/" + bank + "/" + name, file.bytes, file.fileType});
            }
        } else {
            files.push_back({Game() + "/" + name, file.bytes, file.fileType});
        }
    }
    return files;
}

bool SampleRealm::Start(std::string* error) {
    const std::string& folder = m_options.folder;
    for (const std::string& sub : {folder, Server(), folder + "/nginx", folder + "/registry", folder + "/records",
                                   folder + "/records/runtime", folder + "/records/tmp"}) {
        if (QV_OS::MakeDirectories(sub.c_str(), 0) != 0) {
            *error = "cannot make " + sub;
            return false;
        }
    }
    samplebuild::Description description;
    if (!Load(m_options.description, &description, error)) return false;
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    if (!samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES)) {
        *error = "cannot load the list's message module";
        return false;
    }
    if (!samplebuild::WriteServerTree(description, m_options.build, Server(), &catalogue, error)) return false;
    if (!WriteInstall(error)) return false;

    m_login = std::make_unique<LoginServer>(QV_MESSAGE_MODULES);
    m_patch = std::make_unique<PatchServer>(QV_MESSAGE_MODULES);
    if (!m_login->Start() || !m_patch->Start()) {
        *error = "cannot start the login and patch servers";
        return false;
    }
    LoginServer::Account account;
    account.name = m_options.user;
    account.password = m_options.password;
    account.userId = 4242;
    m_login->AddAccount(account);
    // Processes the road leaves behind (every launcher, the game) become
    // this process's children, so their exit codes are seen.
    if (!StartFiles()) {
        *error = "cannot start nginx";
        if (m_nginx && !m_nginx->Failure().empty()) *error += ": " + m_nginx->Failure();
        return false;
    }

    if (m_options.window && (!WritePages(error) || !StartPages())) {
        if (error->empty()) *error = "cannot start the page server";
        return false;
    }
    return WriteConfigs(error);
}

bool SampleRealm::StartFiles() {
    // nginx outlives its start script: it must not become this process's
    // child, since its stop waits for it to be gone.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    m_nginx = std::make_unique<qvtest::NginxServer>(Server(), m_options.folder + "/nginx", m_options.fileRate);
    const bool started = m_nginx->Start();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!started) return false;
    return m_patch->SetListFromTree("en-US", Server(), "LatestFileList.bin", m_nginx->Url(""), m_options.build, 2);
}

void SampleRealm::StopFiles() { m_nginx.reset(); }
bool SampleRealm::SetDown(bool login, bool patch) {
    m_loginDown = login;
    m_patchDown = patch;
    std::string error;
    return WriteConfigs(&error);
}

// Every bank's "PatchConfig.xml": this run's servers, or a port nobody
// listens on for a server that is down.
bool SampleRealm::WriteConfigs(std::string* error) {
    // The window's pages come from the page server; the stand-in's are
    // addresses nobody serves, shown only by name.
    const bool pages = m_options.window && m_pages;
    const std::string site = pages ? m_pages->Url("") : "http://127.0.0.1:1";
    const std::string errorPages = pages ? m_pages->Url("/error/") : kErrorPages;
    std::ostringstream xml;
    xml << "<root>\n"
        << "  <PatchServerHostname host=\"127.0.0.1\" />\n"
        << "  <PatchServerPort port=\"" << (m_patchDown ? RefusedPort() : m_patch->Port()) << "\" />\n"
        << "  <LoginHostname host=\"127.0.0.1\" />\n"
        << "  <LoginPort port=\"" << (m_loginDown ? RefusedPort() : m_login->Port()) << "\" />\n"
        << "  <GameClientExecutable file=\"" << kGameClient << "\" />\n"
        << "  <PatchClientDataDir path=\"./Data/Messages/\" />\n"
        << "  <NewsURL path=\"" << site << (pages ? "" : "/news") << "\" />\n"
        // No agreement page in the window: nobody would accept it.
        << "  <EulaURL path=\"" << (pages ? "" : site + "/eula") << "\" />\n"
        << "  <HomeURL path=\"" << site << "/\" />\n"
        << "  <RegistrationURL path=\"" << site << "/register\" />\n"
        << "  <MyAccountURL path=\"" << site << "/account\" />\n"
        << "  <FallBackURL path=\"" << site << (pages ? "/news" : "/fallback") << "\" />\n"
        << "  <PatchErrorURL path=\"" << errorPages << "\" />\n"
        << "  <AppStartRegistryKey key=\"AppStart\" />\n"
        << "  <GameSpecificRegistry registry=\"Tamberlyn\" />\n"
        << "</root>\n";
    // Both banks name this run's servers (the second one once it exists).
    for (const char* bank : {"BankA", "BankB"}) {
        const std::string bankFolder = Game() + "/PatchClient/" + bank;
        if (!QV_OS::Exists(bankFolder.c_str())) continue;
        if (!WriteText(bankFolder + "/PatchConfig.xml", xml.str())) {
            *error = "cannot write PatchConfig.xml";
            return false;
        }
    }
    return true;
}

std::vector<std::string> SampleRealm::Environment() const {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("QV_PORTICO_", 0) == 0 || text.rfind("QV_GAMECLIENT_", 0) == 0 ||
            text.rfind("XDG_RUNTIME_DIR=", 0) == 0 || text.rfind("TMPDIR=", 0) == 0 ||
            text.rfind("QV_UI_BACKEND=", 0) == 0) {
            continue;
        }
        variables.push_back(text);
    }
    const std::string& folder = m_options.folder;
    variables.push_back("QV_REGISTRY_DIR=" + folder + "/registry");
    variables.push_back("QV_STARTUP_EVENT=" + m_eventName);
    variables.push_back("QV_HOSTNAME=localhost");
    // The launchers' channels (one per process) stay in the realm, also
    // those of a launcher killed on the road.
    variables.push_back("XDG_RUNTIME_DIR=" + folder + "/records/runtime");
    // So are their temporary files, such as the browser engine's profile of
    // a launcher killed before it could remove it.
    variables.push_back("TMPDIR=" + folder + "/records/tmp");
    const std::string backend =
        LauncherBackend(m_options.window, std::getenv("QV_UI_BACKEND"), std::getenv("DISPLAY"));
    if (!backend.empty()) variables.push_back("QV_UI_BACKEND=" + backend);
    if (!m_options.window) {
        variables.push_back("QV_PORTICO_SCRIPT=" + folder + "/records/portico.script");
        variables.push_back("QV_PORTICO_RECORD=" + folder + "/records/{bank}.record");
    }
    variables.push_back("QV_GAMECLIENT_RECORD=" + GameRecord());
    variables.push_back("QV_GAMECLIENT_DONE=" + folder + "/records/game.signalled");
    if (m_options.display) variables.push_back("QV_PORTICO_DISPLAY=1");
    return variables;
}

// The player presses Login in the launcher that Kickoff starts (the bank
// "AppStart.dat" names); the restarted one logs in by itself.
bool SampleRealm::WritePlayerScript() {
    const std::string start = ReadText(Game() + "/AppStart.dat");
    const std::string bank = start.find("/BankB/") != std::string::npos ? "BankB" : "BankA";
    std::ostringstream script;
    script << "user " << (m_options.typedUser.empty() ? m_options.user : m_options.typedUser) << "\npassword "
           << (m_options.typed.empty() ? m_options.password : m_options.typed) << "\nbank " << bank
           << " send 3 Login\n"
           << (m_options.pauseAt.empty() ? std::string()
                                         : "pause-at " + m_options.pauseAt + " " + m_options.folder + "/records/go\n")
           << (m_options.playWhen.empty() ? std::string("play") : "play-when " + m_options.playWhen) << "\nclose-on-page " << kErrorPages << "\nlimit 2000000\n"
           << (m_options.clockedRecords ? "clock\n" : "");
    return WriteText(m_options.folder + "/records/portico.script", script.str());
}

int SampleRealm::StartKickoff() {
    QV_OS::DeleteFile((m_options.folder + "/records/go").c_str());
    // A road's first Kickoff sets the player's script and clears the game's
    // record; a second one while the road runs leaves both to the road.
    if (m_kickoffsStarted++ == 0) {
        m_roadStart = m_ended.size();
        m_launchersFrom = m_launchers.size();
        if (m_options.window && m_pages) {
            m_loginsFrom = m_login->Requests().size();
            OfferAccount(m_options.signIn);
        }
        if (m_options.steps) {
            if (!m_follower) {
                m_follower = std::make_unique<LogFollower>(
                    Game(), m_options.typedUser.empty() ? m_options.user : m_options.typedUser);
            }
            m_follower->Mark();
            m_stepsStart = std::chrono::steady_clock::now();
        }
        if (!WritePlayerScript()) return 0;
        QV_OS::DeleteFile((m_options.folder + "/records/game.signalled").c_str());
        QV_OS::DeleteFile(GameRecord().c_str());
    }
    return StartInGame({Game() + "/Kickoff"});
}

int SampleRealm::StartCommand(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) return 0;
    words[0] = Game() + "/" + words[0];
    return StartInGame(words);
}

// Starts `words` (the program's path first) in the game folder with the
// realm's environment; the pid, 0 when it did not start.
int SampleRealm::StartInGame(std::vector<std::string> words) {
    std::vector<std::string> variables = Environment();
    std::vector<char*> envp;
    for (std::string& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, Game().c_str());
    if (!m_options.errors.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_options.errors.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return 0;
    m_seen.insert(pid);
    return pid;
}

// This process's children: (pid, name, ended), nginx and its script left
// out (their own object waits for them).
static std::vector<std::pair<int, bool>> RoadChildren(std::vector<std::string>* names = nullptr) {
    std::vector<std::pair<int, bool>> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    const int self = getpid();
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string state;
        int parent = 0;
        if (!StateAndParent(pid, &state, &parent)) continue;
        const std::string name = ProcessName(pid);
        if (parent != self || name.rfind("nginx", 0) == 0 || name == "sh") continue;
        pids.emplace_back(pid, state == "Z");
        if (names != nullptr) names->push_back(name);
    }
    closedir(proc);
    return pids;
}

// The running processes of the road (RoadProcesses) in a snapshot of /proc;
// each one joins the road's lineage.
std::vector<int> SampleRealm::RoadRunning(const std::set<int>& known) {
    std::vector<ProcessEntry> table;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {};
    const int self = getpid();
    const std::string marker = "QV_STARTUP_EVENT=" + m_eventName + std::string(1, '\0');
    while (dirent* entry = readdir(proc)) {
        ProcessEntry process;
        process.pid = std::atoi(entry->d_name);
        if (process.pid <= 0 || process.pid == self) continue;
        const std::string environment = ReadText(std::string("/proc/") + entry->d_name + "/environ");
        process.environmentRead = !environment.empty();
        process.marked = (environment + '\0').find(marker) != std::string::npos;
        if (!process.marked) {
            std::string state;
            if (!StateAndParent(process.pid, &state, &process.parent) || state.empty()) continue;
            process.state = state[0];
        }
        table.push_back(process);
    }
    closedir(proc);
    const std::vector<int> running = RoadProcesses(table, self, known, m_lineage);
    m_lineage.insert(running.begin(), running.end());
    // The launchers among them, with their banks. A launcher's child between
    // its fork and its exec (PageHost, Chromium, the game, the restarted
    // launcher) runs the launcher's program too, beside its parent: one
    // read of its program tells it apart.
    for (int pid : running) {
        const bool seen = std::any_of(m_launchers.begin() + static_cast<long>(m_launchersFrom), m_launchers.end(),
                                      [pid](const auto& launcher) { return launcher.first == pid; });
        std::string program;
        if (seen || !IsLauncher(pid, &program)) continue;
        m_launchers.emplace_back(pid, std::filesystem::path(program).parent_path().filename().string());
    }
    return running;
}

// When a launcher's record shows that it stopped at its other-instance
// check: what the launcher saw, the launchers that run outside this realm.
std::string SampleRealm::AlreadyRunning() const {
    bool stopped = false;
    for (const char* bank : {"BankA", "BankB"}) {
        stopped = stopped || ReadText(RecordOf(bank)).find("IFnAlreadyRunning") != std::string::npos;
    }
    if (!stopped) return "";
    std::string others;
    DIR* proc = opendir("/proc");
    const std::string marker = "QV_STARTUP_EVENT=" + m_eventName + std::string(1, '\0');
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || !IsLauncher(pid)) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        if ((ReadText(folder + "/environ") + '\0').find(marker) != std::string::npos) continue;
        std::string command = ReadText(folder + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ') command.pop_back();
        others += "\n  process " + std::to_string(pid) + ": " + command;
    }
    if (proc != nullptr) closedir(proc);
    return "IFnAlreadyRunning: a launcher of the realm stopped at its other-instance check; launchers outside the "
           "realm:" + (others.empty() ? std::string(" none runs now") : others);
}

// Collects every ended child of the road with its exit code.
void SampleRealm::Collect() {
    std::vector<std::string> names;
    const std::vector<std::pair<int, bool>> children = RoadChildren(&names);
    for (size_t i = 0; i < children.size(); ++i) {
        if (!children[i].second) continue;
        int status = 0;
        if (waitpid(children[i].first, &status, WNOHANG) != children[i].first) continue;
        const bool killed = WIFSIGNALED(status);
        const bool byRealm = m_killed.erase(children[i].first) > 0;
        m_ended.push_back({children[i].first, names[i], WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                           killed ? WTERMSIG(status) : 0, killed && byRealm});
    }
}

void SampleRealm::Pump(uint32_t waitMs) {
    // Up to 10 ms for the servers' work first: the look at the road's
    // processes after the pass walks /proc, and callers check conditions that
    // walk it again, so a pass that follows every other at once would keep a
    // processor busy for as long as a road runs.
    QVThread::Current()->WaitForWork(waitMs);
    QVThread::Current()->RunOnce(false, false);
    if (m_accountOffered && m_login->Requests().size() > m_loginsFrom) OfferAccount(false);
    Collect();
    FollowSteps(false);
}

// The road's new step lines from the launchers' logs, to Options::steps;
// `last`: the road is over, and a downloading step still open is closed.
void SampleRealm::FollowSteps(bool last) {
    if (!m_follower) return;
    std::map<std::string, int> launchers;
    for (size_t i = m_launchersFrom; i < m_launchers.size(); ++i) ++launchers[m_launchers[i].second];
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_stepsStart).count();
    std::vector<std::string> lines = m_follower->Read(launchers, seconds);
    if (last) {
        const std::vector<std::string> closing = m_follower->Finish(seconds);
        lines.insert(lines.end(), closing.begin(), closing.end());
    }
    for (const std::string& line : lines) m_options.steps(line);
}

void SampleRealm::KillRoad() {
    // Killed again on each look: a program caught in its exec shows the
    // start-up event only once the exec is through.
    qvtest::WaitFor(
        [this] {
            const std::vector<int> running = RoadRunning({});
            for (int pid : running) {
                m_killed.insert(pid);
                kill(pid, SIGKILL);
            }
            return running.empty();
        },
        std::chrono::seconds(10));
    Collect();
}

Outcome SampleRealm::RunKickoff() {
    const int kickoff = StartKickoff();
    if (kickoff == 0) return Outcome{};
    return Follow({kickoff});
}

Outcome SampleRealm::Follow(const std::vector<int>& started) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // The road's processes: those ended since the first Kickoff it follows.
    const size_t before = m_roadStart;
    m_kickoffsStarted = 0;
    // The road is over when none of its processes runs and each one seen has
    // been collected here (or by a parent of its own): a process whose
    // parent is still ending comes to this one a moment later.
    std::set<int> seen(started.begin(), started.end());
    const auto over = [&] {
        const std::vector<int> running = RoadRunning(seen);
        seen.insert(running.begin(), running.end());
        if (!running.empty()) return false;
        // A process of many threads shows as ended (a zombie) while its
        // other threads still end, before its parent can collect it.
        const std::vector<std::pair<int, bool>> children = RoadChildren();
        if (std::any_of(children.begin(), children.end(), [](const auto& child) { return child.second; })) {
            return false;
        }
        for (int pid : seen) {
            const bool collected = std::any_of(m_ended.begin(), m_ended.end(), [&](const Ended& e) { return e.pid == pid; });
            if (!collected && QV_OS::Exists(("/proc/" + std::to_string(pid)).c_str())) return false;
        }
        return true;
    };
    const size_t pagesFrom = PagesRequested().size();
    bool closed = false;
    const bool ended = qvtest::PumpUntil(
        [&] {
            Pump();
            closed = closed || CloseOnErrorPage(pagesFrom);
        },
        over, m_options.timeout);
    outcome.alreadyRunning = AlreadyRunning();
    if (!ended) {
        outcome.timedOut = true;
        KillRoad();
    }
    Collect();
    FollowSteps(true);
    outcome.ended.assign(m_ended.begin() + static_cast<long>(before), m_ended.end());
    for (size_t i = m_launchersFrom; i < m_launchers.size(); ++i) outcome.launcherBanks.push_back(m_launchers[i].second);
    outcome.gameSignalled = QV_OS::Exists((m_options.folder + "/records/game.signalled").c_str());
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

bool SampleRealm::Running() {
    const std::vector<int> running = RoadRunning(m_seen);
    m_seen.insert(running.begin(), running.end());
    return !running.empty();
}

void SampleRealm::Resume() const { WriteText(m_options.folder + "/records/go", ""); }

uint16_t SampleRealm::PatchPort() const { return m_patch ? m_patch->Port() : 0; }

std::string SampleRealm::FileUrl(const std::string& path) const { return m_nginx ? m_nginx->Url(path) : ""; }

std::vector<std::string> SampleRealm::PathsSince(size_t from) const {
    std::vector<std::string> paths;
    std::ifstream log(AccessLog());
    size_t number = 0;
    for (std::string line; std::getline(log, line); ++number) {
        if (number < from) continue;
        // ... "GET /path HTTP/1.1" ...
        const size_t get = line.find("\"GET ");
        if (get == std::string::npos) continue;
        const size_t end = line.find(' ', get + 5);
        if (end != std::string::npos) paths.push_back(line.substr(get + 5, end - get - 5));
    }
    return paths;
}

size_t SampleRealm::AccessLogLines() const {
    std::ifstream log(AccessLog());
    size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

Served SampleRealm::ServedSince(size_t from) const {
    Served served;
    std::ifstream log(AccessLog());
    size_t number = 0;
    for (std::string line; std::getline(log, line); ++number) {
        if (number < from) continue;
        // ... "GET /path HTTP/1.1" <status> <bytes> ...
        const size_t quote = line.find("\" ");
        if (quote == std::string::npos) continue;
        std::istringstream rest(line.substr(quote + 2));
        int status = 0;
        uint64_t bytes = 0;
        rest >> status >> bytes;
        ++served.requests;
        if (status == 206) ++served.rangeRequests;
        served.bytes += bytes;
    }
    return served;
}

}  // namespace samplerealm
