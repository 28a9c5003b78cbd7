#pragma once
// A control for the container's tests, registered in this process by the
// tests that use it and never shipped.
//
// Each object records, in order, the calls it receives (one text per call,
// e.g. "DoVerb -5"), loads its state from a stream (the bytes, as UTF-8
// text), makes a window inside its container when activated in place that
// paints kColour with the state's text in black, and fires events to the
// sink advised on its connection point. It offers IOleObject,
// IOleInPlaceObject, IPersistStreamInit, IProvideClassInfo2,
// IConnectionPointContainer and IConnectionPoint; its default source
// interface is DIID_TestControlEvents. A control's record outlives it, so a
// test reads what happened after the container released it.

#include "Platform/WinCompat/com/OleIdl.h"

#include <memory>
#include <string>
#include <vector>

namespace testcontrol {

inline constexpr CLSID CLSID_TestControl = {0x5A0C7E10, 0x4D21, 0x4B8E, {0x9C, 0x11, 0x2E, 0x6F, 0x70, 0x13, 0xA4, 0x01}};
inline constexpr IID DIID_TestControlEvents = {0x5A0C7E11, 0x4D21, 0x4B8E, {0x9C, 0x11, 0x2E, 0x6F, 0x70, 0x13, 0xA4, 0x01}};
// The colour the control's window is filled with (a COLORREF: 0x00BBGGRR).
inline constexpr COLORREF kColour = 0x00C08020;

class TestControl;

// A dispatch object that counts its references (it never deletes itself)
// and answers its value property (DISPID_VALUE) with `value`.
class CountedDispatch : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object) return E_POINTER;
        *object = (iid == IID_IUnknown || iid == IID_IDispatch) ? this : nullptr;
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (id != DISPID_VALUE || flags != DISPATCH_PROPERTYGET || !result) return DISP_E_MEMBERNOTFOUND;
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = value;
        return S_OK;
    }
    ULONG count = 1;
    LONG value = 7;
};

struct Record {
    std::vector<std::string> calls;
    std::string state;           // what Load read
    RECT objectRects{};          // the last SetObjectRects position
    HWND window = nullptr;       // the in-place window, while it exists
    TestControl* control = nullptr;  // null once the object ended
};

// Registers the class in-process under `clsid` (the factory stays alive
// until revoked); the cookie for Revoke.
DWORD Register(const CLSID& clsid = CLSID_TestControl);
void Revoke(DWORD cookie);

// The records of every control created since the last Reset, oldest first.
const std::vector<std::shared_ptr<Record>>& Records();
void Reset();

class TestControl : public IOleObject,
                    public IOleInPlaceObject,
                    public IPersistStreamInit,
                    public IProvideClassInfo2,
                    public IConnectionPointContainer,
                    public IConnectionPoint {
public:
    explicit TestControl(std::shared_ptr<Record> record);
    virtual ~TestControl();

    // Calls the advised sink's Invoke with `arguments` as given (last
    // argument first); CONNECT_E_NOCONNECTION without a sink.
    HRESULT Fire(DISPID id, VARIANT* arguments, UINT count);
    IOleClientSite* GetSite() const { return m_site; }

    // IUnknown.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IOleObject.
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT Close(DWORD saveOption) override;
    HRESULT SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    HRESULT DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT position) override;
    HRESULT EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
    HRESULT Update() override { return S_OK; }
    HRESULT IsUpToDate() override { return S_OK; }
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    HRESULT GetMiscStatus(DWORD, DWORD* status) override;
    HRESULT SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleWindow and IOleInPlaceObject.
    HRESULT GetWindow(HWND* window) override;
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    // IPersist and IPersistStreamInit.
    HRESULT GetClassID(CLSID* clsid) override { return GetUserClassID(clsid); }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT InitNew() override;

    // IProvideClassInfo2.
    HRESULT GetClassInfo(ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetGUID(DWORD kind, GUID* guid) override;

    // IConnectionPointContainer.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IConnectionPoint.
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    void Note(std::string call) { m_record->calls.push_back(std::move(call)); }

    std::shared_ptr<Record> m_record;
    ULONG m_count = 1;
    IOleClientSite* m_site = nullptr;
    IDispatch* m_sink = nullptr;
    HWND m_window = nullptr;
};

}  // namespace testcontrol
