#pragma once
// The SDL2 back end's event translation, for its tests: what one SDL event
// becomes in the layer's input entry. Only SdlBackend.cpp and its tests
// include SDL.

#include "Platform/WinCompat/WinDef.h"

union SDL_Event;

namespace qvui {

// The virtual key of an SDL key code (0 when it has none).
unsigned SdlKeyToVirtualKey(int keycode);
// Feeds one event to the input entry; `windowX` and `windowY` are the
// screen position of the event's window.
void DeliverSdlEvent(const SDL_Event& event, int windowX, int windowY);
// The X window showing a top-level window, and SDL's X display (tests read
// the X server's image of it); 0 and null when there is none.
unsigned long SdlX11Window(HWND hwnd);
void* SdlX11Display();
// Takes (true) or gives back (false) the lock that serialises SDL calls, as
// a thread busy drawing, or one that crashed while drawing, holds it.
void SdlHoldLockForTest(bool hold);

}  // namespace qvui
