/*
 * Finds or makes the wrapper of a menu handle and undoes the map entry when a wrapper dies. The
 * map is shared under the application's lock, while the thread's list keeps temporaries alive.
 */
#include "DialogFramework/Menu.h"

namespace Casement {

CMenu::~CMenu()
{
    if (m_hMenu) {
        if (!m_isTemporary) ::DestroyMenu(m_hMenu);
        if (CWinApp* app = GetApp()) {
            std::lock_guard lock(app->m_mapLock);
            auto found = app->m_mapHMENU.find(m_hMenu);
            // The entry may name another wrapper of the same menu, which must stay findable.
            if (found != app->m_mapHMENU.end() && found->second == this) app->m_mapHMENU.erase(found);
        }
    }
    m_subMenus.clear();
}

CMenu* CMenu::FromHandle(HMENU menu)
{
    CWinApp* app = GetApp();
    {
        std::lock_guard lock(app->m_mapLock);
        auto found = app->m_mapHMENU.find(menu);
        if (found != app->m_mapHMENU.end()) return found->second;
    }
    if (!menu || !::IsMenu(menu)) return nullptr;
    CMenu* wrapper = new CMenu;
    wrapper->m_hMenu = menu;
    wrapper->m_isTemporary = TRUE;
    {
        std::lock_guard lock(app->m_mapLock);
        // If another thread entered a wrapper since the first look-up, emplace keeps that one and
        // the last look-up returns it.
        app->m_mapHMENU.emplace(menu, wrapper);
    }
    app->GetTlsData()->tmpMenus.push_back(Shared<CMenu>(wrapper));
    std::lock_guard lock(app->m_mapLock);
    auto found = app->m_mapHMENU.find(menu);
    return found != app->m_mapHMENU.end() ? found->second : nullptr;
}

}  // namespace Casement
