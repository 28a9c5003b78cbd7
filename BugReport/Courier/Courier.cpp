// Courier's entry: hands the arguments to the application object and returns
// its result, which is -1 once the report dialog has closed.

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
    if (UiDisplayMissing()) {
        std::fputs("Courier needs a display: set DISPLAY, or run it without a window with QV_UI_BACKEND=headless\n",
                   stderr);
        return 1;
    }
    // SIGTERM, SIGINT and the display's quit event close the report dialog.
    UiCloseOnQuitRequest(nullptr);
    try {
        theApp.SetArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
        return theApp.Run();
    } catch (const std::exception&) {
        return -1;
    }
}
