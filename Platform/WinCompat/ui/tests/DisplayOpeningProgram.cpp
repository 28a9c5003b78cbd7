// The window layer's opening of the display DISPLAY names, as a program's
// start makes it (UiOpenRequestedBackend): ends 0 when the SDL2 back end
// opened the display, else 1 with the refusal on standard error.

#include "Platform/WinCompat/ui/UiLayer.h"

#include <cstdio>
#include <cstring>
#include <string>

int main() {
    std::string refusal;
    if (UiOpenRequestedBackend("DisplayOpening", &refusal) && std::strcmp(UiBackendName(), "sdl") == 0) return 0;
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
}
