#pragma once
// The menu wrapper. `FromHandle` finds the wrapper of a menu in the
// application's menu map, or makes a temporary one (entered in the map and
// kept in the thread's temporary list) that never destroys the menu.

#include "DialogFramework/WinApp.h"

#include <vector>

namespace Casement {

class CMenu {
public:
    CMenu() = default;
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // Null for a handle that is not a menu.
    static CMenu* FromHandle(HMENU menu);

    HMENU GetHandle() const { return m_hMenu; }
    BOOL IsTemporary() const { return m_isTemporary; }

private:
    std::vector<Shared<CMenu>> m_subMenus;
    HMENU m_hMenu = nullptr;
    BOOL m_isTemporary = FALSE;
};

}  // namespace Casement
