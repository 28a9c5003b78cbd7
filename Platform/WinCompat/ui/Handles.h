#pragma once
// The window handle table (layer lock held for every call).

#include "Platform/WinCompat/ui/Internal.h"

namespace qvui {

HWND AllocateHandle(const std::shared_ptr<Window>& window);
void ReleaseHandle(HWND hwnd);

}  // namespace qvui
