// Kickoff: starts the launcher that the last run left behind and ends.
#include "Kickoff/PatchClientLauncher.h"

int main() {
    PatchClientLauncher launcher("AppStart.dat", HKEY_CURRENT_USER, "Software\\Quorvane\\PatchClientLauncher",
                                 "Tamberlyn");
    return launcher.Run() ? 1 : 0;
}
