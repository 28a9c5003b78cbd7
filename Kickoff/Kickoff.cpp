// Kickoff: starts the launcher that the last run left behind and ends.
#include "Kickoff/PatchClientLauncher.h"
#include "Platform/WinCompat/ui/AskUserWithMessageBox.h"
#include "Platform/WinCompat/ui/UiLayer.h"

int main() {
    // Kickoff is what the player starts from the desktop: its warning is a
    // message box, not only a line on a terminal nobody sees.
    SetAskUserFunction(&AskUserWithMessageBox);
    // SIGTERM, SIGINT, SIGHUP and the display's quit event close its box.
    UiCloseOnQuitRequest(nullptr);
    PatchClientLauncher launcher("AppStart.dat", HKEY_CURRENT_USER, "Software\\Quorvane\\PatchClientLauncher",
                                 "Tamberlyn");
    return launcher.Run() ? 1 : 0;
}
