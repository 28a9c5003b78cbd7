#include "Launcher/PatchClientUI.h"

#include "Core/Common/Utility/GetArgs.h"
#include "Launcher/FailSafeUpdate.h"
#include "Launcher/LauncherInstance.h"
#include "Launcher/PatchInterface.h"
#include "Launcher/PorticoImports.h"
#include "Launcher/RaiseChannel.h"
#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/LanguageCode.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogFileSink.h"
#include "Platform/QVCommon/libUtils/CrashFilter.h"
#include "Platform/WinCompat/ui/UiLayer.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kCategory[] = "QVPatchClient";
constexpr char kInitPlace[] = "CPatchClientUIApp::InitInstance";
constexpr char kLogFile[] = "Gatehouse.Log.txt";
constexpr uint32_t kLogMaximumLines = 50000;
constexpr uint32_t kLogQueueCapacity = 5000;
constexpr int kLauncherLogLayout = 2;

std::atomic<CPatchClientUIApp*> g_app{nullptr};

constexpr int kSwitchCount = 8;

// The switch table over `options`; each help text is a single blank.
void MakeSwitchTable(LaunchOptions& options, ArgDescriptor (&table)[kSwitchCount]) {
    const ArgDescriptor switches[kSwitchCount] = {
        {'r', ARG_BOOL, &options.restarted, " "},
        {'u', ARG_U64, &options.userId, " "},
        {'p', ARG_STD_STRING, &options.passKey, " "},
        {'1', ARG_BOOL, &options.continueAfterLeadChange, " "},
        {'2', ARG_BOOL, &options.restartWithoutLeadPatch, " "},
        {'3', ARG_BOOL, &options.forceDownload, " "},
        {'s', ARG_BOOL, &options.paying, " "},
        {'n', ARG_STD_STRING, &options.name, " "},
    };
    std::copy(std::begin(switches), std::end(switches), table);
}

// Walks the arguments as getargs does (up to an unknown letter), stores each
// pass key in the pass-key switch's target and overwrites its text with '*'.
// The pass key is taken here and not by getargs, whose usage listing for an
// unknown letter prints the current value of every switch.
void TakePassKey(const std::vector<char*>& arguments, const ArgDescriptor (&table)[kSwitchCount]) {
    ArgDescriptor walk[kSwitchCount];
    for (int i = 0; i < kSwitchCount; ++i) {
        walk[i] = table[i];
        if (walk[i].letter != 'p') walk[i].target = nullptr;
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
        char* argument = arguments[i];
        if (argument == nullptr || argument[0] != '-') continue;
        for (char* p = argument + 1; *p != '\0';) {
            const ArgDescriptor* descriptor = FindArg(walk, *p, kSwitchCount);
            if (descriptor == nullptr) return;
            char* next = getarg(*descriptor, p);
            if (descriptor->letter == 'p') {
                char* value = p + 1;
                if (*value == ':') ++value;
                std::memset(value, '*', std::strlen(value));
            }
            p = next;
        }
    }
}

// Takes the pass key a restarting launcher handed over in the environment
// and removes it there (its text overwritten too), so that no program this
// one starts inherits it.
std::string TakePassKeyFromEnvironment() {
    std::string passKey;
    const size_t nameLength = sizeof(kPassKeyVariable) - 1;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        char* entry = *variable;
        if (std::strncmp(entry, kPassKeyVariable, nameLength) != 0 || entry[nameLength] != '=') continue;
        char* value = entry + nameLength + 1;
        if (passKey.empty()) passKey = value;
        std::memset(value, '*', std::strlen(value));
    }
    unsetenv(kPassKeyVariable);
    return passKey;
}

}  // namespace

// ---------------------------------------------------------------------------

ProgramLocation SplitProgramPath(const std::string& path) {
    ProgramLocation location;
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos || separator + 1 == path.size()) return location;
    location.folder = path.substr(0, separator);
    location.executable = path.substr(separator + 1);
    return location;
}

std::string ReadLanguageCode(const std::string& programFolder) {
    // The program runs from <game>/PatchClient/<bank>: two folders up.
    std::string folder = programFolder;
    for (int i = 0; i < 2; ++i) {
        const size_t separator = folder.find_last_of("/\\");
        if (separator != std::string::npos && separator > 0) folder.resize(separator);
    }
    const std::string path = folder + "/Lang.txt";
    const LanguageCode::Reading reading = LanguageCode::ReadFile(path.c_str());
    switch (reading.status) {
        case LanguageCode::Status::kRead:
        case LanguageCode::Status::kMissing:
            break;
        case LanguageCode::Status::kUnreadable:
            QV_LOG(LL_Error, kCategory, "ReadLanguageCode", "%s is no file that can be read (error %d); using en-US",
                   path.c_str(), reading.error);
            break;
        case LanguageCode::Status::kTooLong:
            QV_LOG(LL_Error, kCategory, "ReadLanguageCode",
                   "The first line of %s is longer than a language code (%zu bytes); using en-US", path.c_str(),
                   LanguageCode::kMaxLength);
            break;
        case LanguageCode::Status::kNotACode:
            QV_LOG(LL_Error, kCategory, "ReadLanguageCode",
                   "Language code \"%s\" in %s is not a language code; using en-US", reading.text.c_str(),
                   path.c_str());
            break;
    }
    return reading.code;
}

LaunchOptions ParseLaunchOptions(int argc, char** argv) {
    LaunchOptions options;
    ArgDescriptor table[kSwitchCount];
    MakeSwitchTable(options, table);
    // getargs moves the plain arguments to the front; the walk that takes
    // the pass key needs every argument string.
    const std::vector<char*> arguments(argv, argv + argc);
    ArgDescriptor withoutPassKey[kSwitchCount];
    for (int i = 0; i < kSwitchCount; ++i) {
        withoutPassKey[i] = table[i];
        if (withoutPassKey[i].letter == 'p') withoutPassKey[i].target = nullptr;
    }
    getargs(argc, argv, withoutPassKey, kSwitchCount, /*exitOnError=*/false);
    TakePassKey(arguments, table);
    const std::string handedOver = TakePassKeyFromEnvironment();
    if (options.passKey.empty()) options.passKey = handedOver;
    return options;
}

bool FindOtherInstance(const std::string& executableName, uint32_t* processId) {
    const auto named = [&](const std::string& program) {
        return program.compare(program.find_last_of('/') + 1, std::string::npos, executableName) == 0;
    };
    return launcher_instance::FindProcess("/proc", named, processId, nullptr) == launcher_instance::Search::kFound;
}

namespace {

// A signal or the display's quit event closes the launcher's window as its
// close box does (a patch in progress stops, its files whole), or, while
// the display opens, ends the start before the window.
void LogQuitRequest(int signal) {
    QV_LOG(LL_Status, kCategory, "CPatchClientUIApp::Quit",
           signal != 0 ? "Signal %d asks the launcher to quit" : "The display asks the launcher to quit",
           signal);
}

// The window layer's lines (a request the X server refused, the display's
// connection lost) go into the launcher's log.
void LogWindowLayerLine(const char* line) { QV_LOG(LL_Error, "WindowLayer", "UiLog", "%s", line); }

}  // namespace

void CloseOnQuitRequest() { UiCloseOnQuitRequest(&LogQuitRequest); }

bool HasDisplay() {
    std::string refusal;
    if (UiOpenRequestedBackend("Gatehouse", &refusal)) return true;
    if (refusal.empty()) {
        // A quit request came while the display opened: the launcher ends
        // before its window, the request logged as it is taken.
        UiTakeQuitRequest();
        QV_LOG(LL_Status, kCategory, kInitPlace, "The launcher ends before its window opened");
        return false;
    }
    std::fprintf(stderr, "%s\n", refusal.c_str());
    QV_LOG(LL_Error, kCategory, kInitPlace, "%s", refusal.c_str());
    return false;
}

// ---------------------------------------------------------------------------

CPatchClientUIApp::CPatchClientUIApp(CrashFilterChoice crashFilter) {
    g_app.store(this);
    if (crashFilter == CrashFilterChoice::kInstall) InstallCrashFilter();
}

CPatchClientUIApp::~CPatchClientUIApp() {
    CPatchClientUIApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

CPatchClientUIApp* CPatchClientUIApp::Get() { return g_app.load(); }

void CPatchClientUIApp::SetArguments(int argc, char** argv) {
    m_argc = argc;
    m_argv = argv;
}

std::string CPatchClientUIApp::ProgramPath() const {
    return m_programPathOverride.empty() ? QV_OS::GetProgramPath() : m_programPathOverride;
}

bool CPatchClientUIApp::InitInstance() {
    const std::string programPath = ProgramPath();
    const ProgramLocation location = SplitProgramPath(programPath);
    const LaunchOptions options = m_argv != nullptr ? ParseLaunchOptions(m_argc, m_argv) : LaunchOptions();
    m_config.Locale = ReadLanguageCode(location.folder);
    QV_OS::DeleteFile((location.folder + "/../../NoLangChange.txt").c_str());

    m_launcher = new (std::nothrow) CPatchInterface(programPath, options);

    // One launcher per install: the install's lock, taken before the log
    // opens and held from here on, and without a user id the check of the
    // running programs.
    const launcher_instance::Admission admission =
        launcher_instance::Admit(programPath, options.userId != 0, &UiQuitRequested);
    // Said before the log opens, so that a refused start says it too.
    const std::string handedLine = launcher_instance::HandedLine(admission);
    if (!handedLine.empty()) std::fprintf(stderr, "%s\n", handedLine.c_str());
    if (admission.quit) {
        UiTakeQuitRequest();
        return false;
    }
    if (!admission.runs) {
        // The lock is let go already: while this box is open, a new start
        // of the install is not refused for it.
        PorticoImport::IFnAlreadyRunning();
        // The other launcher shows its window when it hears this.
        const bool asked = admission.other != 0 && RaiseChannel::AskToRaise(admission.other);
        QV_LOG(LL_Status, kCategory, kInitPlace, "Another launcher runs as process %u; %s", admission.other,
               asked ? "it was asked to show its window" : "it has no channel to show its window through");
        return false;
    }

    if (chdir(location.folder.c_str()) != 0) {
        std::fputs("QVPatchClient: Setting current directory failed.\n", stderr);
        return false;
    }

    GetLogStatistics().Reset();
    CountedRef<LogFileSink> sink(
        new LogFileSink(kLogFile, /*truncate=*/true, kLogMaximumLines, kLogQueueCapacity, "DISK_FILE", LL_All));
    AddLogSink(sink.Get());
    sink->SetLayout(kLauncherLogLayout);
    SetLogLevel(LL_All);
    UiSetLogFunction(&LogWindowLayerLine);
    launcher_instance::LogAdmission(admission);
    // Read again now that the log is open, so that a file it refused is
    // named there.
    m_config.Locale = ReadLanguageCode(location.folder);

    if (!HasDisplay()) {
        RemoveAllLogSinks();
        return false;
    }

    if (!m_config.LoadFile("PatchConfig.xml")) {
        QV_LOG(LL_Error, kCategory, kInitPlace, "Configuration file read error.\n");
        RemoveAllLogSinks();
        return false;
    }

    // A build known to be broken hands over to its replacement here. A quit
    // request stops its downloads and ends start-up before the dialog, taken
    // (and logged) here as the dialog would take it.
    if (!m_config.FailSafeURL.empty() &&
        RunFailSafeUpdate(programPath, location.folder, m_config.FailSafeURL, FailSafeLimitsFromEnvironment(),
                          &UiQuitRequested)) {
        UiTakeQuitRequest();
        return false;
    }

    if (m_launcher == nullptr) return false;
    if (PorticoImport::IFnInitialize(m_launcher->GetProgramName(), m_config.Locale) ==
        PorticoImport::GuardedResult::kLibraryMissing) {
        // Without the interface library there is no dialog to run.
        return false;
    }
    // A quit request during the engine's start ends the launcher through
    // its close path, before its window.
    if (UiQuitRequested()) {
        UiTakeQuitRequest();
        QV_LOG(LL_Status, kCategory, kInitPlace, "The launcher ends before its window opened");
        m_launcher->CloseBeforeTheWindow();
        return false;
    }
    m_launcher->ShowUI();
    return false;
}

int CPatchClientUIApp::ExitInstance() {
    delete m_launcher;
    m_launcher = nullptr;
    RemoveAllLogSinks();
    return 0;
}

void CPatchClientUIApp::ReloadConfiguration() {
    const ProgramLocation location = SplitProgramPath(ProgramPath());
    m_config.Locale = ReadLanguageCode(location.folder);
    m_config.LoadFile("PatchConfig.xml");
}
