// The control container's component side: the site's interfaces, a control
// created, activated, resized and released from a dialog's template and
// initialisation data, and events delivered to the dialog's event map.

#include "DialogFramework/DataExchange.h"
#include "DialogFramework/Dialog.h"
#include "DialogFramework/MessageMap.h"
#include "DialogFramework/WinApp.h"
#include "DialogFramework/tests/MemoryTemplate.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Testing/TestControl/TestControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Casement;
using testcontrol::Records;

namespace {

// Gives "left top right bottom", the form in which the test control's recorded calls end, so
// expected calls can be built by appending it. The longest result fits the buffer: four values of
// at most 11 characters, three spaces and the terminator make 48 bytes.
std::string RectText(const RECT& r)
{
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%d %d %d %d", static_cast<int>(r.left), static_cast<int>(r.top),
                  static_cast<int>(r.right), static_cast<int>(r.bottom));
    return buffer;
}

// ---- The site's interfaces ----------------------------------------------------------

TEST(SiteTest, EveryInterfaceReachesEveryOtherAndCountsNeverDelete)
{
    // Release does not delete at zero, so the count is only a tally: the test owns the site
    // through this pointer and has to delete it itself at the end.
    auto* site = new CAXCtrl;
    // The casts pick five different base subobjects, each with an IUnknown part of its own. A
    // position in this list is the index that the rows below expect, so the order matters.
    const std::vector<IUnknown*> interfaces{static_cast<IOleClientSite*>(site), static_cast<IOleInPlaceSite*>(site),
                                            static_cast<IOleInPlaceFrame*>(site), static_cast<IOleControlSite*>(site),
                                            static_cast<IDispatch*>(site)};
    struct Row {
        IID iid;
        IUnknown* expected;
    };
    // IUnknown has to give the same pointer whichever interface is asked, as COM's identity rule
    // demands. IOleWindow is a base of both the in-place site and the frame, and the site settles
    // on the in-place site.
    const Row rows[] = {
        {IID_IUnknown, interfaces[0]},         {IID_IOleClientSite, interfaces[0]},
        {IID_IOleInPlaceSite, interfaces[1]},  {IID_IOleWindow, interfaces[1]},
        {IID_IOleInPlaceFrame, interfaces[2]}, {IID_IOleInPlaceUIWindow, interfaces[2]},
        {IID_IOleControlSite, interfaces[3]},  {IID_IDispatch, interfaces[4]},
    };
    // Follows the site's count through the whole test: 1 at creation, 41 after five interfaces
    // have each answered eight rows, 46 after one AddRef through each interface, then -2 after 48
    // releases.
    LONG count = 1;
    EXPECT_EQ(site->GetRefCount(), count);
    for (size_t from = 0; from < interfaces.size(); ++from) {
        for (const Row& row : rows) {
            void* found = nullptr;
            EXPECT_EQ(interfaces[from]->QueryInterface(row.iid, &found), S_OK) << "from interface " << from;
            EXPECT_EQ(found, row.expected) << "from interface " << from;
            EXPECT_EQ(site->GetRefCount(), ++count) << "each answer adds a reference";
        }
        // The control's interfaces and others are not the site's.
        for (const IID& other : {IID_IOleObject, IID_IPersistStreamInit, IID_IConnectionPoint, IID_IStream}) {
            // Starts as a non-null value, so the check below proves that a refused query clears
            // the result and does not merely leave it alone.
            void* found = reinterpret_cast<void*>(1);
            EXPECT_EQ(interfaces[from]->QueryInterface(other, &found), E_NOINTERFACE);
            EXPECT_EQ(found, nullptr);
        }
        EXPECT_EQ(interfaces[from]->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
        EXPECT_EQ(site->GetRefCount(), count);
    }
    // Plain arithmetic through any interface; reaching 0 and below deletes nothing.
    for (IUnknown* i : interfaces) EXPECT_EQ(i->AddRef(), static_cast<ULONG>(++count));
    for (size_t i = 0; count > -2; ++i) EXPECT_EQ(interfaces[i % 5]->Release(), static_cast<ULONG>(--count));
    EXPECT_EQ(site->GetRefCount(), -2);
    EXPECT_EQ(static_cast<IOleClientSite*>(site)->ShowObject(), S_OK);  // still alive
    delete site;
}

// Asks the site for its window before it has one, then gives it a host without a control, so every
// answer below comes from the container alone and none depends on a control being there.
TEST(SiteTest, EachMethodAnswersAsTheContainerDoes)
{
    CWnd parent;
    ASSERT_NE(parent.CreateEx(0, nullptr, nullptr, WS_POPUP, 0, 0, 300, 200, nullptr, nullptr), nullptr);
    auto* site = new CAXCtrl;
    HWND window = reinterpret_cast<HWND>(1);
    EXPECT_EQ(static_cast<IOleInPlaceSite*>(site)->GetWindow(&window), S_FALSE) << "no container window yet";
    EXPECT_EQ(window, nullptr);
    // An unregistered class: the host window is made and stays empty.
    ASSERT_TRUE(site->CreateControl(&parent, RECT{10, 10, 110, 40}, CLSID_NULL, WS_CHILD | WS_VISIBLE, 7, nullptr,
                                    FALSE));
    const HWND host = site->GetHost()->GetHwnd();
    EXPECT_EQ(::GetWindow(host, GW_CHILD), nullptr);
    EXPECT_EQ(site->GetControl(), nullptr);

    IOleClientSite* client = site;
    IOleInPlaceSite* inPlace = site;
    IOleInPlaceFrame* frame = site;
    IOleControlSite* control = site;
    IDispatch* dispatch = site;
    IOleInPlaceUIWindow* uiWindow = frame;
    RECT rect{};
    SIZE extent{};
    struct Row {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT hr;
    };
    // The calls are wrapped in lambdas so that one loop can make them in order and name the method
    // whose answer differs. S_OK, S_FALSE and E_NOTIMPL are told apart because a control can act
    // differently on each.
    const Row rows[] = {
        {"SaveObject", [&] { return client->SaveObject(); }, E_NOTIMPL},
        {"GetMoniker", [&] { return client->GetMoniker(0, 0, nullptr); }, E_NOTIMPL},
        {"GetContainer", [&] { return client->GetContainer(nullptr); }, E_NOINTERFACE},
        {"ShowObject", [&] { return client->ShowObject(); }, S_OK},
        {"OnShowWindow", [&] { return client->OnShowWindow(TRUE); }, S_OK},
        {"RequestNewObjectLayout", [&] { return client->RequestNewObjectLayout(); }, E_NOTIMPL},
        {"site ContextSensitiveHelp", [&] { return inPlace->ContextSensitiveHelp(TRUE); }, E_NOTIMPL},
        {"frame ContextSensitiveHelp", [&] { return frame->ContextSensitiveHelp(TRUE); }, E_NOTIMPL},
        {"CanInPlaceActivate", [&] { return inPlace->CanInPlaceActivate(); }, S_OK},
        {"OnInPlaceActivate", [&] { return inPlace->OnInPlaceActivate(); }, S_OK},
        {"OnUIActivate", [&] { return inPlace->OnUIActivate(); }, S_OK},
        {"OnInPlaceDeactivate", [&] { return inPlace->OnInPlaceDeactivate(); }, S_OK},
        {"OnPosRectChange", [&] { return inPlace->OnPosRectChange(&rect); }, S_OK},
        {"Scroll", [&] { return inPlace->Scroll(extent); }, E_NOTIMPL},
        {"OnUIDeactivate", [&] { return inPlace->OnUIDeactivate(FALSE); }, E_NOTIMPL},
        {"DiscardUndoState", [&] { return inPlace->DiscardUndoState(); }, E_NOTIMPL},
        {"DeactivateAndUndo", [&] { return inPlace->DeactivateAndUndo(); }, E_NOTIMPL},
        {"GetBorder", [&] { return uiWindow->GetBorder(&rect); }, E_NOTIMPL},
        {"RequestBorderSpace", [&] { return uiWindow->RequestBorderSpace(&rect); }, E_NOTIMPL},
        {"SetBorderSpace", [&] { return uiWindow->SetBorderSpace(&rect); }, E_NOTIMPL},
        {"SetActiveObject", [&] { return uiWindow->SetActiveObject(nullptr, nullptr); }, E_NOTIMPL},
        {"InsertMenus", [&] { return frame->InsertMenus(nullptr, nullptr); }, E_NOTIMPL},
        {"SetMenu", [&] { return frame->SetMenu(nullptr, nullptr, nullptr); }, E_NOTIMPL},
        {"RemoveMenus", [&] { return frame->RemoveMenus(nullptr); }, E_NOTIMPL},
        {"EnableModeless", [&] { return frame->EnableModeless(TRUE); }, E_NOTIMPL},
        {"SetStatusText with a text", [&] { return frame->SetStatusText(L"Ready"); }, S_OK},
        {"SetStatusText with null", [&] { return frame->SetStatusText(nullptr); }, E_POINTER},
        {"frame TranslateAccelerator", [&] { return frame->TranslateAccelerator(nullptr, 0); }, S_OK},
        {"OnControlInfoChanged", [&] { return control->OnControlInfoChanged(); }, E_NOTIMPL},
        {"LockInPlaceActive", [&] { return control->LockInPlaceActive(TRUE); }, E_NOTIMPL},
        {"TransformCoords", [&] { return control->TransformCoords(nullptr, nullptr, 0); }, E_NOTIMPL},
        {"OnFocus", [&] { return control->OnFocus(TRUE); }, E_NOTIMPL},
        {"ShowPropertyFrame", [&] { return control->ShowPropertyFrame(); }, E_NOTIMPL},
        {"GetExtendedControl with a null result", [&] { return control->GetExtendedControl(nullptr); }, E_INVALIDARG},
        {"control site TranslateAccelerator", [&] { return control->TranslateAccelerator(nullptr, 0); }, S_FALSE},
        {"GetTypeInfoCount", [&] { return dispatch->GetTypeInfoCount(nullptr); }, E_NOTIMPL},
        {"GetTypeInfo", [&] { return dispatch->GetTypeInfo(0, 0, nullptr); }, E_NOTIMPL},
        {"Invoke without an entry", [&] { return dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr,
                                                                  nullptr, nullptr); }, DISP_E_MEMBERNOTFOUND},
    };
    for (const Row& row : rows) EXPECT_EQ(row.call(), row.hr) << row.what;
    // Taken after the table, so that just the references handed out below are measured: one with
    // the frame from GetWindowContext, then one with the extended control, which is the site's own
    // IDispatch.
    const LONG count = site->GetRefCount();

    EXPECT_EQ(inPlace->GetWindow(&window), S_OK);
    EXPECT_EQ(window, host);
    EXPECT_EQ(frame->GetWindow(&window), S_OK);
    EXPECT_EQ(window, host);

    IOleInPlaceFrame* gotFrame = nullptr;
    // Starts non-null to show that GetWindowContext writes a null document window, which tells the
    // control that the frame and the document share one window.
    IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(1);
    RECT position{}, clip{};
    OLEINPLACEFRAMEINFO info{};
    ASSERT_EQ(inPlace->GetWindowContext(&gotFrame, &document, &position, &clip, &info), S_OK);
    EXPECT_EQ(gotFrame, frame);
    EXPECT_EQ(document, nullptr);
    // The host was made from 10,10 to 110,40. Both rectangles are relative to the host and not to
    // its parent, so they start at the origin and keep the size of 100 by 30.
    EXPECT_EQ(RectText(position), "0 0 100 30");
    EXPECT_EQ(RectText(clip), "0 0 100 30");
    EXPECT_EQ(info.cb, 20u);
    EXPECT_EQ(info.fMDIApp, FALSE);
    EXPECT_EQ(info.hwndFrame, host);
    EXPECT_EQ(info.haccel, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    EXPECT_EQ(site->GetRefCount(), count + 1);

    IDispatch* extended = nullptr;
    EXPECT_EQ(control->GetExtendedControl(&extended), S_OK);
    EXPECT_EQ(extended, dispatch);
    EXPECT_EQ(site->GetRefCount(), count + 2);

    LPOLESTR names[2] = {const_cast<LPOLESTR>(L"Click"), const_cast<LPOLESTR>(L"Move")};
    // Starts with other values, so that -1 in both places proves that each requested name was
    // answered, not just the first.
    DISPID ids[2] = {5, 6};
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], -1);
    EXPECT_EQ(ids[1], -1);

    // The host ends with its parent and releases the site.
    parent.Destroy();
}

// ---- Dialogs hosting the test control -----------------------------------------------

const wchar_t kTestClassText[] = L"{5A0C7E10-4D21-4B8E-9C11-2E6F7013A401}";
// Differs from the class above in one digit of its first group. It must stay unregistered, as a
// test relies on the creation of its object failing.
const wchar_t kUnregisteredClassText[] = L"{5A0C7E1F-4D21-4B8E-9C11-2E6F7013A401}";
constexpr UINT kFirstId = 40;
constexpr UINT kSecondId = 42;

using testcontrol::CountedDispatch;

// Marks a by-reference parameter inside a one-byte type list, where VT_BYREF (0x4000) would not
// fit: a VARIANT_BOOL pointer is 0x40 | 11 = 0x4B. Each list names the parameters in the handler's
// order and ends with 0, so a list and its handler's signature have to be changed together.
constexpr BYTE kByRef = 0x40;
const BYTE kTextTypes[] = {VT_DISPATCH, VT_BSTR, 0};
const BYTE kSevenTypes[] = {VT_DISPATCH, VT_BSTR, VT_I4, VT_BSTR, kByRef | VT_VARIANT, VT_BSTR, kByRef | VT_BOOL, 0};
const BYTE kFlagFirstTypes[] = {VT_DISPATCH, kByRef | VT_BOOL, VT_I4, VT_BSTR, VT_BSTR, 0};
const BYTE kFlagLastTypes[] = {VT_DISPATCH, VT_BSTR, VT_BSTR, VT_I4, kByRef | VT_BOOL, 0};
// Paired in the event map with a handler that takes no parameters. It stands for a list the
// dispatcher does not support, so an event using it must be refused without a call.
const BYTE kLongTypes[] = {VT_I4, 0};

// The loop moves the pointer but never makes it null, so the test after it still tells a null
// text, given as "(null)", from an empty one. The cast keeps one byte a character, which suits the
// ASCII texts used here.
std::string Narrow(LPCWSTR text)
{
    std::string narrow;
    for (; text && *text; ++text) narrow += static_cast<char>(*text);
    return text ? narrow : "(null)";
}

// A dialog from an in-memory template that runs `atIdle` at its first idle
// moment, then ends with 1; its event handlers write what they received.
class HostDialog : public CDialog {
public:
    // The base class receives a pointer into the caller's vector. The tests keep that vector in a
    // local declared before the dialog, so it outlives the dialog; keep that order when adding a
    // test.
    explicit HostDialog(const std::vector<BYTE>& dialogTemplate)
        : CDialog(dialogTemplate.data(), dialogTemplate.size())
    {
    }

    // Static, so that a derived class can name this function as its parent map. The map links to
    // CDialog's in the same way, and messages without an entry here can be looked up there.
    static const MessageMap* GetThisMessageMap()
    {
        static const MessageMapEntry entries[] = {
            Entry::Message<14, &HostDialog::OnIdle>(UWM_IDLE),
            Entry::End(),
        };
        static const MessageMap map{&CDialog::GetThisMessageMap, entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    // An entry is chosen by dispatch id and control id together. All of them name the first
    // control, so the same event from the second control finds nothing. The null type list means
    // no parameters.
    const EventMap* GetEventSinkMap() const override
    {
        static const EventMapEntry entries[] = {
            EventEntry::Handler<&HostDialog::OnNone>("None", 1, nullptr, kFirstId),
            EventEntry::Handler<&HostDialog::OnText>("Text", 2, kTextTypes, kFirstId),
            EventEntry::Handler<&HostDialog::OnSeven>("Seven", 3, kSevenTypes, kFirstId),
            EventEntry::Handler<&HostDialog::OnFlagFirst>("FlagFirst", 4, kFlagFirstTypes, kFirstId),
            EventEntry::Handler<&HostDialog::OnFlagLast>("FlagLast", 5, kFlagLastTypes, kFirstId),
            EventEntry::Handler<&HostDialog::OnNone>("Unsupported", 6, kLongTypes, kFirstId),
            EventEntry::End(),
        };
        static const EventMap map{RootEventMap(), entries};
        return &map;
    }

    // The flag is set before atIdle runs, so an idle message that arrives while the test body is
    // working cannot start it again. A failed ASSERT inside atIdle returns from that function
    // only: EndDialog still runs, DoModal still returns 1, and the tests therefore keep a separate
    // sign that the body reached its end.
    LRESULT OnIdle(WPARAM, LPARAM)
    {
        if (!m_idled) {
            m_idled = true;
            if (atIdle) atIdle(*this);
            EndDialog(1);
        }
        return 0;
    }

    void OnNone() { events.push_back("none"); }
    void OnText(IDispatch* source, LPCWSTR text) { events.push_back("text " + Name(source) + " " + Narrow(text)); }
    // Has one parameter for each type in kSevenTypes, in the same order. The variant's lVal is
    // read without a look at its type, so a test must send a variant that holds a long.
    void OnSeven(IDispatch* source, LPCWSTR a, LONG n, LPCWSTR b, VARIANT* value, LPCWSTR c, VARIANT_BOOL* flag)
    {
        events.push_back("seven " + Name(source) + " " + Narrow(a) + " " + std::to_string(n) + " " + Narrow(b) +
                         " " + (value ? "variant " + std::to_string(value->lVal) : "null") + " " + Narrow(c) + " " +
                         Flag(flag));
    }
    void OnFlagFirst(IDispatch* source, VARIANT_BOOL* flag, LONG n, LPCWSTR a, LPCWSTR b)
    {
        events.push_back("flagfirst " + Name(source) + " " + Flag(flag) + " " + std::to_string(n) + " " + Narrow(a) +
                         " " + Narrow(b));
    }
    void OnFlagLast(IDispatch* source, LPCWSTR a, LPCWSTR b, LONG n, VARIANT_BOOL* flag)
    {
        events.push_back("flaglast " + Name(source) + " " + Narrow(a) + " " + Narrow(b) + " " + std::to_string(n) +
                         " " + Flag(flag));
    }

    // The test's body, called once with the dialog open and its controls active. It runs inside
    // DoModal, so it may capture the test's locals by reference.
    std::function<void(HostDialog&)> atIdle;
    // The object that events are expected to carry. It is compared by address and holds no
    // reference of its own. Set it before firing events: while it is null, a null argument would
    // be reported as "source".
    IDispatch* source = nullptr;
    std::vector<std::string> events;

private:
    std::string Name(IDispatch* d) const { return d == source ? "source" : d ? "other" : "null"; }
    // The handler sets a flag it is given.
    static std::string Flag(VARIANT_BOOL* flag)
    {
        // Writing through the pointer shows that the handler got the address of the caller's own
        // variable and not a copy: the test sees its flag change after the event returns.
        if (!flag) return "null";
        *flag = VARIANT_TRUE;
        return "flag";
    }

    bool m_idled = false;
};

// Puts ordinary items before and between the two controls, so that records have to find their
// items by id and not by position. The result is a copy of the bytes, because the template object
// itself ends with the return statement.
std::vector<BYTE> TwoControlTemplate(bool extended, const wchar_t* secondClass = kTestClassText)
{
    return memtemplate::Template(extended, WS_POPUP | WS_VISIBLE, 200, 80,
                                 {{L"Button", 1, 4, 4, 40, 14},
                                  {kTestClassText, kFirstId, 10, 20, 100, 16},
                                  {L"Static", 41, 4, 60, 40, 8},
                                  {secondClass, kSecondId, 120, 20, 30, 12}})
        .Bytes();
}

// The records of the test controls are shared by all tests in the process, so they are emptied on
// both sides of each test. The class is registered only while a test runs, and the cookie is what
// revokes it.
class ContainerComponentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testcontrol::Reset();
        m_cookie = testcontrol::Register();
    }
    void TearDown() override
    {
        testcontrol::Revoke(m_cookie);
        testcontrol::Reset();
    }

private:
    DWORD m_cookie = 0;
};

// 0xAARRGGBB of the control's colour.
constexpr uint32_t kPixel = 0xFF000000u | (testcontrol::kColour & 0xFF) << 16 | (testcontrol::kColour & 0xFF00) |
                            (testcontrol::kColour >> 16 & 0xFF);

// Each row opens a dialog and compares the complete call list of each control, so a missing, extra
// or reordered call fails. It then checks the painted pixels, a resize and, after the dialog has
// ended, the order of release.
TEST_F(ContainerComponentTest, ControlsAreActivatedInOrderPaintInTheirHostsAndFollowTheirSize)
{
    struct Row {
        const char* what;
        bool extended;
        std::vector<BYTE> data;
        std::string states[2];
        const char* persist[2];  // each control's persistence call, or null for none (a storage record)
    };
    // Between them the rows show how the record's message picks the persistence call: 0x376, 0x37A
    // and 0x37B lead to Load with the state, 0x378 leads to InitNew, and 0x377 leads to neither,
    // so its text never reaches the control.
    const Row rows[] = {
        {"stream state and no state, standard template", false,
         memtemplate::Join({memtemplate::Record(kFirstId, 0x376, L"ab", "Hello"),
                            memtemplate::Record(kSecondId, 0x378, L"", ""), memtemplate::kEnd}),
         {"Hello", ""}, {"Load", "InitNew"}},
        {"the second forms, extended template", true,
         memtemplate::Join({memtemplate::Record(kFirstId, 0x37A, L"", "Again"),
                            memtemplate::Record(kSecondId, 0x37B, L"x", "state"), memtemplate::kEnd}),
         {"Again", "state"}, {"Load", "Load"}},
        {"a storage record is not read", false,
         memtemplate::Join({memtemplate::Record(kFirstId, 0x377, L"", "storage"),
                            memtemplate::Record(kSecondId, 0x378, L"", ""), memtemplate::kEnd}),
         {"", ""}, {nullptr, "InitNew"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp runs once for the whole test, not once a row, so the records of the row before
        // have to go here or the count of two would be wrong.
        testcontrol::Reset();
        const std::vector<BYTE> dialogTemplate = TwoControlTemplate(row.extended);
        HostDialog dialog(dialogTemplate);
        dialog.SetInitData(row.data.data(), row.data.size());
        bool checked = false;
        dialog.atIdle = [&](HostDialog& d) {
            ASSERT_EQ(Records().size(), 2u);
            const UINT ids[2] = {kFirstId, kSecondId};
            // The template's items as edges in dialog units: the first is at 10,20 with size 100
            // by 16, hence 110 and 36. They are copied before mapping, because MapDialogRect
            // changes its argument to pixels in place.
            const RECT items[2] = {{10, 20, 110, 36}, {120, 20, 150, 32}};
            RECT rects[2];
            for (int i = 0; i < 2; ++i) {
                rects[i] = items[i];
                ::MapDialogRect(d, &rects[i]);
                const std::string r = RectText(rects[i]);
                // Built in the order the container must keep: the site first, then the state, then
                // the event connection, and activation last. A control with a persistence call has
                // nine entries here, the storage record's control eight.
                std::vector<std::string> expected{"SetClientSite"};
                if (row.persist[i]) expected.push_back(row.persist[i]);
                for (const char* call : {"GetGUID", "FindConnectionPoint", "Advise"}) expected.push_back(call);
                // These are OLE's verbs for in-place activation, show and UI activation. The
                // rectangle is the item's place in the dialog in pixels, not one relative to the
                // host.
                for (const char* verb : {"DoVerb -5 ", "DoVerb -1 ", "DoVerb -4 "}) expected.push_back(verb + r);
                // The host's creation ends with its first WM_SIZE.
                expected.push_back("SetObjectRects " + r);
                EXPECT_EQ(Records()[i]->calls, expected) << "control " << i;
                const HWND host = ::GetDlgItem(d, static_cast<int>(ids[i]));
                ASSERT_NE(host, nullptr);
                EXPECT_EQ(::GetParent(Records()[i]->window), host) << "the control's window is inside its host";
                // Each control hands out its own connection cookies, so the first and only
                // connection has cookie 1 for both.
                EXPECT_EQ(CWnd::FromHandle(host)->GetCtrlSite()->GetAdviseCookie(), 1u);
            }
            EXPECT_EQ(Records()[0]->state, row.states[0]);
            EXPECT_EQ(Records()[1]->state, row.states[1]);

            // The control's pixels fill its host's rectangle, with its state's text.
            ::RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            for (int i = 0; i < 2; ++i) {
                std::vector<uint32_t> pixels;
                ASSERT_TRUE(UiReadPixels(d, rects[i], &pixels));
                size_t coloured = 0, dark = 0;
                // Counts exact matches of the control's colour, and pixels whose three colour
                // channels are all below 0x40 as text. Blended edges of letters fall in neither
                // count, so the two need not add up to the whole.
                for (uint32_t p : pixels) {
                    coloured += p == kPixel;
                    dark += (p & 0xFF) < 0x40 && (p >> 8 & 0xFF) < 0x40 && (p >> 16 & 0xFF) < 0x40;
                }
                EXPECT_EQ(pixels.back(), kPixel) << "control " << i << "'s bottom right corner";
                EXPECT_GT(coloured, pixels.size() / 2) << "control " << i;
                if (!row.states[i].empty()) {
                    EXPECT_GT(dark, 10u) << "the state's text";
                } else {
                    EXPECT_EQ(coloured, pixels.size()) << "no text without a state";
                }
                // A rectangle's right edge is exclusive, so the pixel at x = right is the first
                // one beyond the host.
                RECT outside{rects[i].right, rects[i].top, rects[i].right + 1, rects[i].top + 1};
                ASSERT_TRUE(UiReadPixels(d, outside, &pixels));
                EXPECT_NE(pixels[0], kPixel) << "nothing outside the host";
            }

            // The host's new size reaches the control.
            const HWND host = ::GetDlgItem(d, kFirstId);
            ::SetWindowPos(host, nullptr, 0, 0, 50, 12, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            // SWP_NOMOVE keeps the top left corner, so just the right and bottom edges follow the
            // new size of 50 by 12 pixels. The call again carries dialog coordinates, while the
            // control's own client area starts at 0,0.
            const RECT resized{rects[0].left, rects[0].top, rects[0].left + 50, rects[0].top + 12};
            EXPECT_EQ(Records()[0]->calls.back(), "SetObjectRects " + RectText(resized));
            RECT window{};
            ::GetClientRect(Records()[0]->window, &window);
            EXPECT_EQ(RectText(window), "0 0 50 12");
            checked = true;
        };
        ASSERT_EQ(dialog.DoModal(), 1);
        EXPECT_TRUE(checked);
        // Each control was let go of in order and ended.
        for (const auto& record : Records()) {
            // Guards the iterator arithmetic below, which would step before the beginning of a
            // list with fewer than three calls.
            ASSERT_GE(record->calls.size(), 3u);
            const std::vector<std::string> last(record->calls.end() - 3, record->calls.end());
            EXPECT_EQ(last, (std::vector<std::string>{"Unadvise", "Close", "SetClientSite null"}));
            // The record outlives its control, and its pointer becomes null when the control is
            // destroyed. A control still set here would mean that the container kept a reference.
            EXPECT_EQ(record->control, nullptr);
        }
    }
}

// The second item has a record with a state, but no object can be made for its class. The failure
// must stay with that item: its host exists and is empty, the first control still has its window,
// and DoModal runs normally.
TEST_F(ContainerComponentTest, AnUnregisteredClassLeavesAnEmptyHostAndTheDialogOpens)
{
    const std::vector<BYTE> dialogTemplate = TwoControlTemplate(false, kUnregisteredClassText);
    const auto data = memtemplate::Join(
        {memtemplate::Record(kFirstId, 0x378, L"", ""), memtemplate::Record(kSecondId, 0x376, L"", "state")});
    HostDialog dialog(dialogTemplate);
    dialog.SetInitData(data.data(), data.size());
    bool checked = false;
    dialog.atIdle = [&](HostDialog& d) {
        ASSERT_EQ(Records().size(), 1u) << "only the registered class made an object";
        const HWND host = ::GetDlgItem(d, kSecondId);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(::GetWindow(host, GW_CHILD), nullptr);
        EXPECT_EQ(CWnd::FromHandle(host)->GetCtrlSite()->GetControl(), nullptr);
        EXPECT_NE(::GetWindow(::GetDlgItem(d, kFirstId), GW_CHILD), nullptr);
        checked = true;
    };
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_TRUE(checked);
}

TEST_F(ContainerComponentTest, AControlThatOutlivesItsDialogNoLongerReachesTheSite)
{
    const std::vector<BYTE> dialogTemplate = TwoControlTemplate(false);
    // One record for two control items: the item without a record gets no control, so a single
    // object is made. The data also has no end record, which the reader accepts.
    auto data = memtemplate::Record(kFirstId, 0x378, L"", "");
    HostDialog dialog(dialogTemplate);
    dialog.SetInitData(data.data(), data.size());
    testcontrol::TestControl* kept = nullptr;
    dialog.atIdle = [&](HostDialog&) {
        ASSERT_EQ(Records().size(), 1u);
        kept = Records()[0]->control;
        // This extra reference is the test's own and keeps the control alive after the container
        // has released its references.
        kept->AddRef();
    };
    ASSERT_EQ(dialog.DoModal(), 1);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(Records()[0]->control, kept) << "still alive after its dialog";
    // Closing the dialog took both ways back to the site: the client site was set to null and the
    // event connection was removed. Firing therefore reports no connection and does not call into
    // a site that is gone.
    EXPECT_EQ(kept->GetSite(), nullptr);
    EXPECT_EQ(kept->Fire(1, nullptr, 0), CONNECT_E_NOCONNECTION);
    kept->Release();
    EXPECT_EQ(Records()[0]->control, nullptr);
}

// ---- Event delivery -----------------------------------------------------------------

VARIANT Dispatch(IDispatch* object)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    // The variant owns a reference, which VariantClear gives back. Without this AddRef, clearing
    // would take away a reference the variant never had.
    object->AddRef();
    return v;
}
// The variant owns the new string, so whoever holds it in the end has to call VariantClear.
VARIANT Text(const wchar_t* text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
VARIANT Long(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
// The variant only points at the caller's variable, which has to outlive it. VariantClear leaves
// the target of a by-reference variant alone.
VARIANT Reference(VARTYPE type, void* pointer)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | type;
    v.byref = pointer;
    return v;
}

// Fires events from a live control and compares three things for each: the result, what the
// handler wrote down, and which arguments were moved out of the array. The reference count of the
// source then shows leaks or releases made twice.
TEST_F(ContainerComponentTest, EventsReachTheDialogsHandlersWithConvertedArguments)
{
    const std::vector<BYTE> dialogTemplate = TwoControlTemplate(false);
    const auto data = memtemplate::Join(
        {memtemplate::Record(kFirstId, 0x378, L"", ""), memtemplate::Record(kSecondId, 0x378, L"", "")});
    HostDialog dialog(dialogTemplate);
    dialog.SetInitData(data.data(), data.size());
    CountedDispatch source;
    dialog.source = &source;
    bool checked = false;
    dialog.atIdle = [&](HostDialog& d) {
        ASSERT_EQ(Records().size(), 2u);
        testcontrol::TestControl* control = Records()[0]->control;
        VARIANT holder = Long(77);
        VARIANT_BOOL flag = VARIANT_FALSE;
        SHORT notABool = 0;
        struct Row {
            const char* what;
            DISPID id;
            // The order is that of DISPPARAMS, so the handler's first parameter is the last
            // element: {Text("hi"), Dispatch(&source)} arrives as (source, "hi").
            std::vector<VARIANT> arguments;  // last argument first
            HRESULT hr;
            const char* event;  // null: no handler called
            VARIANT_BOOL flagAfter;
        };
        std::vector<Row> rows;
        rows.push_back({"no parameters", 1, {}, S_OK, "none", VARIANT_FALSE});
        rows.push_back({"dispatch and text", 2, {Text(L"hi"), Dispatch(&source)}, S_OK, "text source hi",
                        VARIANT_FALSE});
        rows.push_back({"seven parameters, the flag set by the handler", 3,
                        {Reference(VT_BOOL, &flag), Text(L"c"), Reference(VT_VARIANT, &holder), Text(L"b"), Long(5),
                         Text(L"a"), Dispatch(&source)},
                        S_OK, "seven source a 5 b variant 77 c flag", VARIANT_TRUE});
        // The parameter is a VARIANT_BOOL pointer but the argument points to a SHORT. The types
        // have the same size, yet the handler gets null and no pointer of the wrong type, and the
        // event still succeeds.
        rows.push_back({"a by-reference type that differs gives null", 4,
                        {Text(L"y"), Text(L"x"), Long(-3), Reference(VT_I2, &notABool), Dispatch(&source)}, S_OK,
                        "flagfirst source null -3 x y", VARIANT_FALSE});
        rows.push_back({"a text where a long is expected converts", 5,
                        {Reference(VT_BOOL, &flag), Long(0), Text(L"q"), Text(L"p"), Dispatch(&source)}, S_OK,
                        "flaglast source p q 0 flag", VARIANT_TRUE});
        // The text "42" meets a VT_I4 parameter and reaches the handler as the number 42.
        rows.push_back({"\"42\" for the long", 5,
                        {Reference(VT_BOOL, &flag), Text(L"42"), Text(L"q"), Text(L"p"), Dispatch(&source)}, S_OK,
                        "flaglast source p q 42 flag", VARIANT_TRUE});
        // Matching starts from the array's end: the dispatch object and "first" meet the two
        // parameters, and the 9 at index 0 is passed over and stays in the array.
        rows.push_back({"three arguments for two parameters: the array's last two", 2,
                        {Long(9), Text(L"first"), Dispatch(&source)}, S_OK, "text source first", VARIANT_FALSE});
        rows.push_back({"too few arguments", 2, {Dispatch(&source)}, DISP_E_MEMBERNOTFOUND, nullptr, VARIANT_FALSE});
        rows.push_back({"an unknown dispatch id", 99, {Long(1)}, DISP_E_MEMBERNOTFOUND, nullptr, VARIANT_FALSE});
        // One argument meets one declared parameter, so it is moved out even though no handler is
        // called in the end.
        rows.push_back({"an unsupported parameter list", 6, {Long(1)}, DISP_E_MEMBERNOTFOUND, nullptr,
                        VARIANT_FALSE});
        for (Row& row : rows) {
            // The rows share this flag, so it is cleared before each event; otherwise a TRUE left
            // by one row would hide a handler that did not set it.
            flag = VARIANT_FALSE;
            d.events.clear();
            EXPECT_EQ(control->Fire(row.id, row.arguments.data(), static_cast<UINT>(row.arguments.size())), row.hr)
                << row.what;
            EXPECT_EQ(d.events, row.event ? std::vector<std::string>{row.event} : std::vector<std::string>{})
                << row.what;
            EXPECT_EQ(flag, row.flagAfter) << row.what;
            // Only the arguments that met a parameter were moved out (the
            // array's last ones); a call refused for too few moves none.
            const std::map<DISPID, size_t> parameterCounts{{1, 0}, {2, 2}, {3, 7}, {4, 5}, {5, 5}, {6, 1}, {99, 0}};
            const size_t declared = parameterCounts.at(row.id);
            // The number of arguments expected to be moved. With three arguments and two
            // parameters, index 0 gives 0 + 2 >= 3, false, so it stays; indexes 1 and 2 are moved
            // and read VT_EMPTY. With one argument for two parameters the number is 0 and the
            // argument stays.
            const size_t parameters = row.arguments.size() < declared ? 0 : declared;
            for (size_t i = 0; i < row.arguments.size(); ++i) {
                EXPECT_EQ(row.arguments[i].vt == VT_EMPTY, i + parameters >= row.arguments.size())
                    << row.what << ", argument " << i;
            }
            // Frees what was left in the array. Moved arguments are VT_EMPTY by now, so clearing
            // them does nothing and no string or reference is freed twice.
            for (VARIANT& v : row.arguments) VariantClear(&v);
        }
        EXPECT_EQ(source.count, 1u) << "every reference given back";

        // A text that is no number raises the conversion's error; nothing is called.
        std::vector<VARIANT> bad{Reference(VT_BOOL, &flag), Text(L"4x"), Text(L"q"), Text(L"p"), Dispatch(&source)};
        d.events.clear();
        // The conversion error leaves Fire as a C++ exception, not as a result code, so code that
        // fires events with unchecked texts must be ready to catch it.
        try {
            control->Fire(5, bad.data(), static_cast<UINT>(bad.size()));
            ADD_FAILURE() << "no error raised";
        } catch (const _com_error& error) {
            EXPECT_EQ(error.Error(), DISP_E_TYPEMISMATCH);
        }
        EXPECT_TRUE(d.events.empty());
        // After the exception some arguments may have been moved and others not. Clearing the
        // array and then finding the count at 1 proves that the moved ones were released while the
        // exception passed through.
        for (VARIANT& v : bad) VariantClear(&v);
        EXPECT_EQ(source.count, 1u);

        // The second control's events find no entry: the entries name the first.
        testcontrol::TestControl* other = Records()[1]->control;
        // The same dispatch id reached a handler when the first control fired it. Here the control
        // id is 42 and the entries ask for 40, so the event is refused.
        EXPECT_EQ(other->Fire(1, nullptr, 0), DISP_E_MEMBERNOTFOUND);
        EXPECT_TRUE(d.events.empty());
        checked = true;
    };
    ASSERT_EQ(dialog.DoModal(), 1);
    EXPECT_TRUE(checked);
}

}  // namespace
