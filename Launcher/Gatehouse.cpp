// Gatehouse's entry: runs the application object's start-up, which returns
// only after the launcher dialog has ended.

#include "Launcher/PatchClientUI.h"
#include "Platform/WinCompat/ui/AskUserWithMessageBox.h"

namespace {
// Constructed before main: makes the configuration process-wide and installs
// the crash filter.
CPatchClientUIApp g_app;
}  // namespace

int main(int argc, char** argv) {
    // The runtime's questions (the "ERROR" box, assertions, the crash
    // prompt) reach the player as message boxes.
    SetAskUserFunction(&AskUserWithMessageBox);
    CloseOnQuitRequest();
    g_app.SetArguments(argc, argv);
    if (!g_app.InitInstance()) return 1;
    return g_app.ExitInstance();
}
