// A scripted stand-in for the interface library: the 21 exports of
// Launcher/PorticoExports.h, without a window. It records every call and
// drives the launcher through the commands a player's clicks would send.
// See README.md for the script and the record.

#include "Launcher/PorticoExports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kDefaultTickLimit = 30000;

// A record line at which the launcher stands still until a file exists.
struct Hold {
    std::string text;  // the first line that begins with it holds...
    std::string until;  // ...until this file exists
    bool done = false;
};

struct Script {
    std::string user;
    std::string password;
    bool pressLogin = false;
    bool pressPlay = false;
    long closeAtTick = 0;      // 0: never
    std::string closeWhenFile;  // send OnClose once this file exists
    long tickLimit = kDefaultTickLimit;
    bool noBrowser = false;     // IFnGotoPage answers false
    bool clock = false;         // each record line ends with the time of its call
    std::string hideWaitFile;  // IFnHideWindow returns once this file exists
    std::string boxWaitFile;   // IFnAlreadyRunning returns once this file exists
    std::string closeOnPage;   // send OnClose once a page with this prefix was shown
    std::string playWhenFile;  // press Play, once ready, when this file exists
    std::string pauseAtText;   // the first file whose name holds this text pauses at its start...
    std::string pauseUntil;    // ...until this file exists
    std::multimap<long, std::string> commands;  // tick -> command text
    std::vector<Hold> holds;
};

// The pause text that stops the launcher as it starts the other bank's one.
constexpr char kPauseAtRestart[] = "<restart>";

struct State {
    Script script;
    Delegate<ExeParams&>* callback = nullptr;
    bool quit = false;
    bool loginPending = false;
    bool playPending = false;
    bool loginSent = false;  // this launcher's login came from the dialog
    bool pageClose = false;  // a page named by close-on-page was shown
    bool ready = false;      // IFnReadyToPlay was called
};

State& TheState() {
    static State state;
    return state;
}

std::string Flag(bool value) { return value ? "1" : "0"; }

// The name of the folder this library was loaded from ("BankA").
std::string BankName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&BankName), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    return path.substr(path.rfind('/') + 1);
}

// The record file kept open: the variable's value it was opened for and
// its descriptor (-1 when none).
struct RecordFile {
    std::string variable;  // QV_PORTICO_RECORD's value when opened
    int fd = -1;
};

RecordFile& TheRecordFile() {
    static RecordFile file;
    return file;
}

// The monotonic clock as "|@<seconds>.<microseconds>", the end of a clocked
// record line.
std::string ClockField() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char field[48];
    std::snprintf(field, sizeof field, "|@%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    return field;
}

// Appends one line to the record file named by QV_PORTICO_RECORD, where
// "{bank}" stands for the name of the folder this library was loaded from,
// with the time of the call when the script asks for it.
// The file stays open in append mode between calls; it is opened again when
// the variable names another file or when the file was removed (a test
// that takes the record's lines removes it), so every line still reaches the
// file that the variable names.
void Record(const std::string& line);

// Returns once the file exists, or after 60 s.
void WaitForFile(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The script's first hold whose text begins `line` records `hold|<text>`
// and stands still until its file exists: a test acts at that moment of the
// launcher's run (a signal inside a tick, say) and lets it go on.
void HoldAt(const std::string& line) {
    for (Hold& hold : TheState().script.holds) {
        if (hold.done || line.rfind(hold.text, 0) != 0) continue;
        hold.done = true;
        Record("hold|" + hold.text);
        WaitForFile(hold.until);
        return;
    }
}

void WriteRecordLine(const std::string& line) {
    const char* variable = std::getenv("QV_PORTICO_RECORD");
    RecordFile& file = TheRecordFile();
    if (variable == nullptr || *variable == '\0') {
        if (file.fd >= 0) close(file.fd);
        file = RecordFile{};
        return;
    }
    struct stat st {};
    if (file.fd >= 0 && (file.variable != variable || fstat(file.fd, &st) != 0 || st.st_nlink == 0)) {
        close(file.fd);
        file.fd = -1;
    }
    if (file.fd < 0) {
        file.variable = variable;
        std::string path = variable;
        if (const size_t at = path.find("{bank}"); at != std::string::npos) path.replace(at, 6, BankName());
        file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file.fd < 0) return;
    }
    const std::string text = line + (TheState().script.clock ? ClockField() : std::string()) + "\n";
    // One write per line: lines of two processes sharing a record don't mix,
    // and a reader sees whole lines only.
    if (write(file.fd, text.data(), text.size()) < 0) {
        // Nothing to do: the record is a test aid.
    }
}

void Record(const std::string& line) {
    WriteRecordLine(line);
    HoldAt(line);
}

// The display (QV_PORTICO_DISPLAY set): what a player follows, on standard
// output. On a terminal the progress line is redrawn in place; otherwise a
// plain line is written per finished file. The launcher's calls carry file
// names and percentages only, so a step that downloads counts its files and
// its time; bytes are not known here.
struct Display {
    bool on = std::getenv("QV_PORTICO_DISPLAY") != nullptr;
    bool terminal = isatty(STDOUT_FILENO) == 1;
    bool barShown = false;
    std::string step;
    std::string file;  // the last file done
    unsigned total = 0;
    int patches = 0;        // patches begun
    bool counting = false;  // the step counts the files it downloads
    int files = 0;          // files downloaded in that step
    std::chrono::steady_clock::time_point stepStart;
    std::chrono::steady_clock::time_point fileStart;  // the last file's check began
};

Display& TheDisplay() {
    static Display display;
    return display;
}

void Write(const std::string& text) {
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        // Nothing to do: the display is an aid.
    }
}

std::string FileCount(int files) { return std::to_string(files) + (files == 1 ? " file" : " files"); }

double StepSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - TheDisplay().stepStart).count();
}

// Ends a counting step with its file count and time: on a terminal in place
// of its progress line, which named the step.
void EndCount() {
    Display& display = TheDisplay();
    if (!display.counting) return;
    display.counting = false;
    char line[256];
    if (display.terminal) {
        std::snprintf(line, sizeof line, "\r\033[K%s: %s in %.2f s\n", display.step.c_str(),
                      FileCount(display.files).c_str(), StepSeconds());
    } else {
        std::snprintf(line, sizeof line, "  %s in %.2f s\n", FileCount(display.files).c_str(), StepSeconds());
    }
    Write(line);
    display.barShown = false;
}

void Say(const std::string& line) {
    Display& display = TheDisplay();
    if (!display.on) return;
    EndCount();
    Write((display.barShown ? "\r\033[K" : "") + line + "\n");
    display.barShown = false;
}

// A new step of the road: said once, when it changes. A counting step is
// shown on a terminal by its progress line.
void Step(const std::string& step, bool counting = false) {
    Display& display = TheDisplay();
    if (step == display.step) return;
    if (display.on) EndCount();
    display.step = step;
    display.counting = false;
    if (!counting || !display.terminal) Say(step);
    display.counting = counting;
    display.files = 0;
    display.file.clear();
    display.stepStart = counting ? display.fileStart : std::chrono::steady_clock::now();
}

void ShowProgress(const std::string& file, unsigned filePercent) {
    Display& display = TheDisplay();
    const bool done = filePercent == 100 && file != display.file;
    if (done) ++display.files;
    display.file = filePercent == 100 ? file : std::string();
    if (!display.on) return;
    if (display.terminal) {
        char line[320];
        // Before the first download the step is still a check: the file alone.
        const std::string step = display.counting ? display.step + ": " + FileCount(display.files) : " ";
        std::snprintf(line, sizeof line, "\r\033[K%s  %-28.28s %3u%%  total %3u%%", step.c_str(), file.c_str(),
                      filePercent, display.total);
        if (display.counting) std::snprintf(line + std::strlen(line), 32, "  %.1f s", StepSeconds());
        Write(line);
        display.barShown = true;
    } else if (done) {
        char line[256];
        std::snprintf(line, sizeof line, "  %s done (total %u%%)\n", file.c_str(), display.total);
        Write(line);
    }
}

Script ReadScript() {
    Script script;
    const char* path = std::getenv("QV_PORTICO_SCRIPT");
    if (path == nullptr || *path == '\0') return script;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "bank") {
            // "bank <folder> <instruction>": only for the launcher in that folder.
            std::string bank;
            words >> bank;
            if (bank != BankName()) continue;
            words >> keyword;
        }
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (keyword == "user") {
            script.user = rest;
        } else if (keyword == "password") {
            script.password = rest;
        } else if (keyword == "login") {
            script.pressLogin = true;
        } else if (keyword == "play") {
            script.pressPlay = true;
        } else if (keyword == "close") {
            script.closeAtTick = std::atol(rest.c_str());
        } else if (keyword == "close-when") {
            script.closeWhenFile = rest;
        } else if (keyword == "pause-at") {
            std::istringstream parts(rest);
            parts >> script.pauseAtText;
            std::getline(parts >> std::ws, script.pauseUntil);
        } else if (keyword == "play-when") {
            script.playWhenFile = rest;
        } else if (keyword == "close-on-page") {
            script.closeOnPage = rest;
        } else if (keyword == "hide-wait") {
            script.hideWaitFile = rest;
        } else if (keyword == "box-wait") {
            script.boxWaitFile = rest;
        } else if (keyword == "no-browser") {
            script.noBrowser = true;
        } else if (keyword == "clock") {
            script.clock = true;
        } else if (keyword == "limit") {
            script.tickLimit = std::atol(rest.c_str());
        } else if (keyword == "hold") {
            Hold hold;
            std::istringstream parts(rest);
            parts >> hold.text;
            std::getline(parts >> std::ws, hold.until);
            script.holds.push_back(hold);
        } else if (keyword == "send") {
            std::istringstream parts(rest);
            long tick = 0;
            std::string text;
            parts >> tick;
            std::getline(parts >> std::ws, text);
            script.commands.emplace(tick, text);
        }
    }
    return script;
}

// Sends a command as the dialog does; the result byte, 0 without a callback.
uint8_t Send(const std::string& text, bool record = true) {
    State& state = TheState();
    if (state.callback == nullptr) return 0;
    ExeParams params;
    params.command = text.c_str();
    (*state.callback)(params);
    if (record) Record("send|" + text + "|" + std::to_string(params.result));
    return params.result;
}

// A signal or the display's quit event, taken from the window layer that
// the launcher loaded: it closes the window as the player would.
bool QuitRequested() {
    static const auto take = reinterpret_cast<bool (*)()>(dlsym(RTLD_DEFAULT, "UiTakeQuitRequest"));
    return take != nullptr && take();
}

// UTF-8 (ASCII in practice) to UTF-16 units, one per element.
std::wstring Widen(const std::string& text) {
    std::wstring wide;
    for (unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

}  // namespace

extern "C" {

void IFnAlreadyRunning() {
    Record("IFnAlreadyRunning");
    Say("The launcher is already running: this start ends.");
    // The box stays open until the script's file exists.
    const std::string wait = ReadScript().boxWaitFile;
    if (!wait.empty()) WaitForFile(wait);
}

void IFnInitialize(const std::string& fileName, const std::string& folder) {
    // The dialog reads the whole script; a clocked record and the holds (a
    // test's moment inside the engine's start) start here.
    const Script script = ReadScript();
    TheState().script.clock = script.clock;
    TheState().script.holds = script.holds;
    Record("IFnInitialize|" + fileName + "|" + folder);
    Say("Launcher started from PatchClient/" + BankName());
}

void IFnShowUI(const std::string& skinFile, int osCode, bool is64BitSystem, const std::string& userNameRegistryKey,
               const std::string& agreementUrl, const std::string& newsUrl, bool autoPlay,
               Delegate<ExeParams&>* callback) {
    State& state = TheState();
    state.script = ReadScript();
    state.callback = callback;
    state.quit = false;
    Record("IFnShowUI|" + skinFile + "|" + std::to_string(osCode) + "|" + Flag(is64BitSystem) + "|" +
           userNameRegistryKey + "|" + agreementUrl + "|" + newsUrl + "|" + Flag(autoPlay) + "|" +
           Flag(callback != nullptr));
    Send("PreInitDialog");
    if (!state.quit) Send("InitDialog");
    for (long tick = 1; !state.quit; ++tick) {
        if (tick > state.script.tickLimit) {
            Record("IFnShowUI|tick limit reached");
            break;
        }
        const auto due = state.script.commands.equal_range(tick);
        for (auto it = due.first; it != due.second && !state.quit; ++it) {
            state.loginSent = state.loginSent || it->second == "Login";
            Send(it->second);
        }
        const bool closeFile = !state.script.closeWhenFile.empty() && access(state.script.closeWhenFile.c_str(), F_OK) == 0;
        const bool pageClose = state.pageClose || QuitRequested();
        state.pageClose = false;
        if (!state.quit && (tick == state.script.closeAtTick || closeFile || pageClose)) {
            // A window that agrees to close ends the dialog.
            if (Send("OnClose") == 1) break;
            state.script.closeWhenFile.clear();
        }
        if (!state.quit && state.loginPending) {
            state.loginPending = false;
            state.loginSent = true;
            Send("Login");
        }
        if (state.ready && !state.script.playWhenFile.empty() && access(state.script.playWhenFile.c_str(), F_OK) == 0) {
            state.script.playWhenFile.clear();
            state.playPending = true;
        }
        if (!state.quit && state.playPending) {
            state.playPending = false;
            Say("Pressing Play");
            Send("Play");
        }
        if (!state.quit) Send("Tick", false);
    }
    Record("IFnShowUI|ended");
}

void IFnTick() { Record("IFnTick"); }

void IFnPostQuitMessage() {
    Record("IFnPostQuitMessage");
    TheState().quit = true;
}

void IFnHideWindow() {
    Record("IFnHideWindow");
    Step("The game is starting: the launcher hides");
    const std::string wait = ReadScript().hideWaitFile;
    if (wait.empty()) return;
    WaitForFile(wait);
}

bool IFnGotoPage(const std::string& url, bool force) {
    Record("IFnGotoPage|" + url + "|" + Flag(force));
    const std::string prefix = TheState().script.closeOnPage;
    if (!prefix.empty() && url.rfind(prefix, 0) == 0) {
        Say("Error page: " + url.substr(0, url.find('?')));
        TheState().pageClose = true;
    }
    return !ReadScript().noBrowser;
}

void IFnReloadBrowserLocale(const std::string& oldHome, const std::string& newHome, const std::string& oldCode,
                            const std::string& newCode) {
    Record("IFnReloadBrowserLocale|" + oldHome + "|" + newHome + "|" + oldCode + "|" + newCode);
}

void IFnReloadUILocale() { Record("IFnReloadUILocale"); }

void IFnShowLoginControls() {
    Record("IFnShowLoginControls");
    Step("Waiting for a login");
    if (TheState().script.pressLogin) TheState().loginPending = true;
}

void IFnShowProgressControls() { Record("IFnShowProgressControls"); }

void IFnShowLoginBar(bool show) { Record("IFnShowLoginBar|" + Flag(show)); }

void IFnGetUserNameAndPassword(std::wstring& userName, std::wstring& password) {
    // The password is never recorded.
    Record("IFnGetUserNameAndPassword");
    const Script script = ReadScript();
    userName = Widen(script.user);
    password = Widen(script.password);
}

void IFnReadyToPlay() {
    Record("IFnReadyToPlay");
    Step("Ready to play");
    TheState().ready = true;
    if (TheState().script.pressPlay) TheState().playPending = true;
}

// Records `pause|<what>` and returns once the script's file exists (at most
// 60 s): the launcher stands still there.
static void PauseAt(const std::string& what) {
    Script& script = TheState().script;
    script.pauseAtText.clear();
    Record("pause|" + what);
    WaitForFile(script.pauseUntil);
}

void IFnReportTotalProgress(unsigned position) {
    Record("IFnReportTotalProgress|" + std::to_string(position));
    TheDisplay().total = position;
}

void IFnReportFileProgress(const char* fileName, unsigned position, bool scanning) {
    Record(std::string("IFnReportFileProgress|") + (fileName != nullptr ? fileName : "") + "|" +
           std::to_string(position) + "|" + Flag(scanning));
    const std::string name = fileName != nullptr ? fileName : "";
    // A report without a name starts a patch: the launcher's own first,
    // then the game's.
    // Every file checked begins at 0; one that was current ends with 100
    // while scanning, one downloaded with 100 otherwise: the first download
    // done makes the patch's step a counting one, from that file's start.
    Display& display = TheDisplay();
    if (!name.empty() && !scanning && position == 0) display.fileStart = std::chrono::steady_clock::now();
    const bool downloaded = !name.empty() && !scanning && position == 100;
    if (name.empty() && ++display.patches == 1) {
        Step("Checking the launcher");
    } else if (name.empty() && display.patches == 2) {
        Step("Checking the game");
    } else if (downloaded && display.patches == 1) {
        Step("Updating the launcher", true);
    } else if (downloaded && display.patches >= 2) {
        Step("Patching the game", true);
    }
    if (!name.empty() && !scanning) ShowProgress(name, position);
    Script& script = TheState().script;
    if (!scanning && position == 0 && !script.pauseAtText.empty() && name.find(script.pauseAtText) != std::string::npos) {
        PauseAt(name);
    }
}

void IFnConnectToLogin() { Record("IFnConnectToLogin"); Step((TheState().loginSent ? "Logging in as " : "Checking the login of ") + ReadScript().user); }

void IFnPatchingPatchClient() { Record("IFnPatchingPatchClient"); }

void IFnLaunchingNewPatchClient() {
    Record("IFnLaunchingNewPatchClient");
    if (TheState().script.pauseAtText == kPauseAtRestart) PauseAt(kPauseAtRestart);
    Step(std::string("Restarting from PatchClient/") + (BankName() == "BankA" ? "BankB" : "BankA"));
}

void IFnLaunchingGameClient(bool validating) { Record("IFnLaunchingGameClient|" + Flag(validating)); }

void IFnHomeButtonFocus() { Record("IFnHomeButtonFocus"); }

}  // extern "C"
