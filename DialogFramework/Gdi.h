#pragma once
// Wrappers of GDI objects and device contexts.
//
// A wrapper points at a shared record holding the handle and a reference
// count; the application's GDI and DC maps find the wrapper of a known handle.
// `FromHandle` of a handle no map knows makes a temporary wrapper, kept in the
// thread's temporary list until that is emptied, which never deletes or
// releases what it wraps (except a `FromWindowDC` wrapper, which owns its DC).
// Counts change atomically and the maps under the application's map lock;
// wrappers themselves belong to one thread.

#include "DialogFramework/WinApp.h"
#include "Platform/WinCompat/ui/WinGdi.h"

#include <atomic>
#include <vector>

namespace Casement {

class CWnd;

struct GDIData {
    HGDIOBJ handle = nullptr;
    std::atomic<long> count{1};
    BOOL owned = TRUE;  // the last release deletes the handle
    std::vector<CGDIObject*> wrappers;  // those sharing the record, so the map never points at a dead one
};

class CGDIObject {
public:
    CGDIObject();
    virtual ~CGDIObject();
    CGDIObject(const CGDIObject&) = delete;
    CGDIObject& operator=(const CGDIObject&) = delete;

    void Attach(HGDIOBJ handle);
    HGDIOBJ Detach();
    HGDIOBJ GetHandle() const { return m_pData->handle; }
    const GDIData* GetData() const { return m_pData; }

protected:
    // The mapped wrapper of `handle`, or a new temporary made by `make`.
    static CGDIObject* FromHandle(HGDIOBJ handle, CGDIObject* (*make)());

private:
    void Share(GDIData* data);
    void Release();

    GDIData* m_pData;
};

class CBitmap : public CGDIObject {
public:
    BOOL LoadBitmap(UINT id);
    static CGDIObject* FromHandle(HBITMAP bitmap);
};

class CFont : public CGDIObject {
public:
    static CGDIObject* FromHandle(HFONT font);
};

struct DCData {
    std::vector<Shared<CGDIObject>> selected;  // kept alive while selected
    HDC hdc = nullptr;
    std::atomic<long> count{1};
    BOOL owned = TRUE;  // the last release restores and releases or deletes the DC
    HWND hwnd = nullptr;
    int savedState = 0;
    std::vector<CDC*> wrappers;
};

class CDC {
public:
    CDC();
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    static CDC* FromHandle(HDC hdc);
    // A temporary that owns `hdc` and gives it back with ReleaseDC(hwnd, hdc).
    static CDC* FromWindowDC(HDC hdc, HWND hwnd);
    void Attach(HDC hdc);
    void Release();

    HDC GetHDC() const { return m_pData->hdc; }
    const DCData* GetData() const { return m_pData; }

private:
    static CDC* MakeTemporary(HDC hdc, BOOL owned, HWND hwnd);

    DCData* m_pData;
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC() override;
    const PAINTSTRUCT& GetPaintStruct() const { return m_paint; }

private:
    HWND m_hwnd;
    PAINTSTRUCT m_paint{};
};

}  // namespace Casement
