// Feeds the input to the launcher window's page commands as UTF-16 text (two
// bytes a unit, little-endian; an odd last byte is dropped), in one window
// made at the start with a recording callback, and checks what the window
// may send for one command: at most one command, "Login" (the page pressed
// Login), a language change, a login-bar change or the focus log line, or
// an empty text (a command that can't be narrowed); nothing for the words
// that fill the fields.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"

namespace {

std::vector<std::string> g_sent;
std::string g_registry;
CPatchClientUIDlg* g_dialog = nullptr;

void Check(bool condition) {
    if (!condition) abort();
}

void Record(void*, ExeParams* params) {
    g_sent.emplace_back(params->command);
    params->result = 1;
}

Delegate<ExeParams&> g_callback{nullptr, &Record};

void RemoveRegistry() {
    std::error_code ignored;
    std::filesystem::remove_all(g_registry, ignored);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QV_UI_BACKEND", "headless", 1);
    char pattern[] = "/tmp/qv_pagecommand_fuzz.XXXXXX";
    Check(::mkdtemp(pattern) != nullptr);
    g_registry = pattern;
    ::setenv("QV_REGISTRY_DIR", g_registry.c_str(), 1);
    std::atexit(&RemoveRegistry);
    SetLauncherCallback(&g_callback);
    g_dialog = new CPatchClientUIDlg("", 0, true, "Software\\Quorvane\\Tamberlyn", "", "", false);
    Check(g_dialog->DoModeless() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    g_sent.clear();
    g_dialog->OnPageCommand(text);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);

    Check(g_sent.size() <= 1);
    const bool fillsFields = text.find(L"LoginComplete") != std::wstring::npos ||
                             text.find(L"RegistrationStarted") != std::wstring::npos;
    if (fillsFields) Check(g_sent.empty());
    for (const std::string& command : g_sent) {
        Check(command.empty() || command == "Login" || command == "ChangeLocale" ||
              StartsWith(command, "ChangeLocale|") || StartsWith(command, "AllowLogin|") ||
              command == "Log|Status|Textfield in browser is now in focus, show keyboard if necessary");
    }
    return 0;
}
