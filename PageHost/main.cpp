// PageHost: the engine's sub-process. Everything it does happens inside
// CefExecuteProcess, whose result is the exit code.

#include "PageHost/QVCEFAppRenderer.h"

int main(int argc, char** argv) {
    CefMainArgs args(argc, argv);
    CefRefPtr<QVCEFAppRenderer> application = new QVCEFAppRenderer;
    return CefExecuteProcess(args, application, nullptr);
}
