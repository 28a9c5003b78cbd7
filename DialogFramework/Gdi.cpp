/*
 * Ties wrappers of GDI objects and device contexts to shared, counted records, so several wrappers
 * can stand for one handle and the last to go gives it back if the record owns it. Attach joins
 * the record of a handle already in the application's map or starts one; FromHandle looks there
 * too, but falls back on a temporary that stays out of the map. Map entries and wrapper lists
 * change together under the map lock, while the system calls that give handles back run after it
 * is dropped.
 */
#include "DialogFramework/Gdi.h"

#include "DialogFramework/Wnd.h"

#include <algorithm>

namespace Casement {

namespace {

// Has to run before Repoint, which hands the map entry to the first wrapper still in the list.
template <typename Data, typename Wrapper>
void Forget(Data* data, Wrapper* wrapper)
{
    auto& list = data->wrappers;
    list.erase(std::remove(list.begin(), list.end(), wrapper), list.end());
}

// Points the map entry of `handle` at another sharer when it names `wrapper`,
// or removes it when none is left.
template <typename Map, typename Handle, typename Data, typename Wrapper>
void Repoint(Map& map, Handle handle, Data* data, Wrapper* wrapper)
{
    auto found = map.find(handle);
    if (found == map.end() || found->second != wrapper) return;
    if (data->wrappers.empty())
        map.erase(found);
    else
        found->second = data->wrappers.front();
}

}  // namespace

// ---- GDI objects -------------------------------------------------------------------------

CGDIObject::CGDIObject() : m_pData(new GDIData) { m_pData->wrappers.push_back(this); }

CGDIObject::~CGDIObject() { Release(); }

// Leaves m_pData null, so it suits only the destructor. With two sharers the first call just moves
// the map entry to the other and returns; the second brings the count from 1 to 0 and deletes the
// record.
void CGDIObject::Release()
{
    CWinApp* app = GetApp();
    HGDIOBJ toDelete = nullptr;
    GDIData* data = m_pData;
    m_pData = nullptr;
    {
        std::lock_guard lock(app->m_mapLock);
        Forget(data, this);
        if (data->handle) Repoint(app->m_mapGDI, data->handle, data, this);
        if (data->count.fetch_sub(1) != 1) return;
        if (data->handle && data->owned) toDelete = data->handle;
    }
    delete data;
    if (toDelete) ::DeleteObject(toDelete);
}

// The caller must hold the map lock, and this wrapper must be the sole user of its present record,
// which is deleted without consulting its count.
void CGDIObject::Share(GDIData* data)
{
    Forget(m_pData, this);
    delete m_pData;
    m_pData = data;
    data->count.fetch_add(1);
    data->wrappers.push_back(this);
}

// Takes ownership of a handle the map does not know, since a new record starts out owned. An owned
// handle held before is deleted first, and a null argument does no more than that.
void CGDIObject::Attach(HGDIOBJ handle)
{
    if (m_pData->handle == handle) return;
    if (m_pData->handle) {
        const BOOL owned = m_pData->owned;
        const HGDIOBJ old = Detach();
        if (owned) ::DeleteObject(old);
    }
    if (!handle) return;
    CWinApp* app = GetApp();
    std::lock_guard lock(app->m_mapLock);
    auto found = app->m_mapGDI.find(handle);
    if (found != app->m_mapGDI.end()) {
        Share(found->second->m_pData);
    } else {
        m_pData->handle = handle;
        app->m_mapGDI[handle] = this;
    }
}

HGDIOBJ CGDIObject::Detach()
{
    CWinApp* app = GetApp();
    GDIData* data = m_pData;
    const HGDIOBJ handle = data->handle;
    // The wrapper gets an empty record at once, so it stays usable after giving up its handle.
    m_pData = new GDIData;
    m_pData->wrappers.push_back(this);
    {
        std::lock_guard lock(app->m_mapLock);
        Forget(data, this);
        if (handle) {
            // The handle leaves every sharer: the caller owns it now.
            app->m_mapGDI.erase(handle);
            data->handle = nullptr;
        }
        if (data->count.fetch_sub(1) != 1) return handle;
    }
    delete data;
    return handle;
}

// Because the temporary is not entered in the map, each call with an unknown handle makes another
// one.
CGDIObject* CGDIObject::FromHandle(HGDIOBJ handle, CGDIObject* (*make)())
{
    if (!handle) return nullptr;
    CWinApp* app = GetApp();
    {
        std::lock_guard lock(app->m_mapLock);
        auto found = app->m_mapGDI.find(handle);
        if (found != app->m_mapGDI.end()) return found->second;
    }
    CGDIObject* wrapper = make();
    wrapper->m_pData->handle = handle;
    // Without this the temporary would delete the caller's handle when the thread's list is
    // emptied.
    wrapper->m_pData->owned = FALSE;
    app->GetTlsData()->tmpGDIs.push_back(Shared<CGDIObject>(wrapper));
    return wrapper;
}

BOOL CBitmap::LoadBitmap(UINT id)
{
    CWinApp* app = GetApp();
    HINSTANCE module = app->GetResourceHandle();
    HANDLE image = ::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0);
    if (!image) return FALSE;
    // Reached only after a successful load, so a failure leaves the bitmap held before in place.
    Attach(image);
    return TRUE;
}

// Returns the base type because a mapped wrapper comes back as it is, whatever its class; only a
// new temporary is certain to be a CBitmap.
CGDIObject* CBitmap::FromHandle(HBITMAP bitmap)
{
    return CGDIObject::FromHandle(bitmap, [] { return static_cast<CGDIObject*>(new CBitmap); });
}

CGDIObject* CFont::FromHandle(HFONT font)
{
    return CGDIObject::FromHandle(font, [] { return static_cast<CGDIObject*>(new CFont); });
}

// ---- Device contexts ---------------------------------------------------------------------

CDC::CDC() : m_pData(new DCData) { m_pData->wrappers.push_back(this); }

CDC::~CDC()
{
    Release();
    delete m_pData;  // the empty record Release left
}

// savedState stays 0 here, so Release does not restore the state of such a DC even when it owns
// it.
CDC* CDC::MakeTemporary(HDC hdc, BOOL owned, HWND hwnd)
{
    CDC* dc = new CDC;
    dc->m_pData->hdc = hdc;
    dc->m_pData->owned = owned;
    dc->m_pData->hwnd = hwnd;
    GetApp()->GetTlsData()->tmpDCs.push_back(Shared<CDC>(dc));
    return dc;
}

CDC* CDC::FromHandle(HDC hdc)
{
    if (!hdc) return nullptr;
    CWinApp* app = GetApp();
    {
        std::lock_guard lock(app->m_mapLock);
        auto found = app->m_mapHDC.find(hdc);
        if (found != app->m_mapHDC.end()) return found->second;
    }
    return MakeTemporary(hdc, FALSE, nullptr);
}

// Skips the map on purpose of ownership: a wrapper found there would not carry this hwnd and its
// duty to release.
CDC* CDC::FromWindowDC(HDC hdc, HWND hwnd)
{
    if (!hdc) return nullptr;
    return MakeTemporary(hdc, TRUE, hwnd);
}

void CDC::Attach(HDC hdc)
{
    if (!hdc || m_pData->hdc == hdc) return;
    if (m_pData->hdc) Release();
    CWinApp* app = GetApp();
    {
        std::lock_guard lock(app->m_mapLock);
        auto found = app->m_mapHDC.find(hdc);
        if (found != app->m_mapHDC.end()) {
            // The present record is empty and unshared here, as Release has just replaced it or it
            // never held a DC.
            Forget(m_pData, this);
            delete m_pData;
            m_pData = found->second->m_pData;
            m_pData->count.fetch_add(1);
            m_pData->wrappers.push_back(this);
            return;
        }
    }
    const HWND hwnd = ::WindowFromDC(hdc);
    m_pData->hdc = hdc;
    m_pData->hwnd = hwnd;
    // Only a DC without a window enters the map, so FromHandle on a window's DC makes a temporary
    // instead of finding this wrapper.
    if (!hwnd) {
        std::lock_guard lock(app->m_mapLock);
        app->m_mapHDC[hdc] = this;
    }
    // The last Release goes back to this state, which takes out whatever was selected into the DC
    // since.
    m_pData->savedState = ::SaveDC(hdc);
}

void CDC::Release()
{
    CWinApp* app = GetApp();
    DCData* data = m_pData;
    // Unlike the GDI object's Release, this leaves a fresh record, so Attach can follow.
    m_pData = new DCData;
    m_pData->wrappers.push_back(this);
    {
        std::lock_guard lock(app->m_mapLock);
        Forget(data, this);
        if (data->hdc) Repoint(app->m_mapHDC, data->hdc, data, this);
        if (data->count.fetch_sub(1) != 1) return;
    }
    // The last wrapper: give the DC back outside the map lock.
    if (data->hdc && data->owned) {
        if (data->savedState) ::RestoreDC(data->hdc, data->savedState);
        if (data->hwnd)
            ::ReleaseDC(data->hwnd, data->hdc);
        else if (!::DeleteDC(data->hdc))
            ::ReleaseDC(nullptr, data->hdc);
    }
    // The selected objects lose their references only now, after an owned DC has been restored and
    // no longer uses them.
    delete data;
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hwnd(wnd ? wnd->GetHwnd() : nullptr)
{
    // When BeginPaint fails, Attach ignores the null DC and GetHDC stays null.
    Attach(::BeginPaint(m_hwnd, &m_paint));
}

CPaintDC::~CPaintDC()
{
    ::EndPaint(m_hwnd, &m_paint);
    Release();
}

}  // namespace Casement
