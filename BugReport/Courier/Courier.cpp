// Courier's entry: hands the arguments to the application object and returns
// its result, which is -1 once the report dialog has closed; a quit request
// while the display opens ends it with the same -1.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "BugReport/Courier/CourierApp.h"
#include "Platform/WinCompat/ui/AskUserWithMessageBox.h"
#include "Platform/WinCompat/ui/UiLayer.h"

int main(int argc, char** argv) {
    // The runtime's questions reach the player as message boxes.
    SetAskUserFunction(&AskUserWithMessageBox);
    // SIGTERM, SIGINT, SIGHUP and the display's quit event close the report
    // dialog, and, while the display opens, end the program as a closed
    // dialog does.
    UiCloseOnQuitRequest(nullptr);
    // Without the window asked for (no display, one that cannot be opened,
    // an unknown back end) it says so in one line and ends; only
    // QV_UI_BACKEND=headless runs it without a window.
    std::string refusal;
    if (!UiOpenRequestedBackend("Courier", &refusal)) {
        if (refusal.empty() && UiTakeQuitRequest()) return -1;
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    try {
        theApp.SetArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
        return theApp.Run();
    } catch (const std::exception&) {
        return -1;
    }
}
