// Message maps: the search order of window messages and commands, every
// window-message signature's unpacking, and the command signatures.

#include "DialogFramework/MessageMap.h"
#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Casement::CWnd;
using Casement::Entry;
using Casement::GetApp;
using Casement::MessageMap;
using Casement::MessageMapEntry;

// Handlers append to this in the order they run, so a test can compare the whole search path.
// Tests clear it before the calls they check.
std::vector<std::string> g_calls;

constexpr UINT WM_MOUSEWHEEL_ = 0x020A;
constexpr UINT WM_PROBE = WM_USER + 5;

// Middle link of a three-map chain: DerivedWnd, then this class, then CWnd. Its handlers give
// non-zero answers by default, so the result shows that the search got here.
class BaseWnd : public CWnd {
public:
    static const MessageMap* GetThisMessageMap()
    {
        // The template arguments are the signature code and the handler. The code decides how the
        // message words are unpacked and whether the answer is kept. The End entry stops the scan
        // of this map.
        static const MessageMapEntry entries[] = {
            Entry::Message<55, &BaseWnd::OnWheel>(WM_MOUSEWHEEL_),
            Entry::Message<14, &BaseWnd::OnProbe>(WM_PROBE),
            Entry::Command<56, &BaseWnd::OnOK>(BN_CLICKED, 1, 1),
            Entry::End(),
        };
        // The link to the parent map is a function pointer, and both statics outlive every window
        // that uses them.
        static const MessageMap map{&CWnd::GetThisMessageMap, entries};
        return &map;
    }
    // Being virtual, this hands the search the most derived map to start from.
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    LRESULT OnWheel(UINT, UINT, int, int)
    {
        g_calls.push_back("base wheel");
        return baseWheelAnswer;
    }
    LRESULT OnProbe(WPARAM, LPARAM)
    {
        g_calls.push_back("base probe");
        return 3;
    }
    void OnOK() { g_calls.push_back("base OK"); }
    // Set for each row: 7 ends the search here, 0 declines and lets the message go on to the
    // previous window procedure.
    LRESULT baseWheelAnswer = 7;
};

// Overrides and deliberately competing entries. Within one map the entries are tried in order, so
// their order below is part of what the tests check.
class DerivedWnd : public BaseWnd {
public:
    static const MessageMap* GetThisMessageMap()
    {
        // WM_PROBE appears twice: the first entry declines, and the second must then not be tried.
        // The 0x400 entry precedes the BN_CLICKED one for the same ids, so a lookup that ignored
        // the code would pick the wrong handler. The range from 7 to 5 is empty and must match
        // nothing.
        static const MessageMapEntry entries[] = {
            Entry::Message<55, &DerivedWnd::OnWheel>(WM_MOUSEWHEEL_),
            Entry::Message<55, &DerivedWnd::OnDecline>(WM_PROBE),
            Entry::Message<14, &DerivedWnd::OnSecondProbe>(WM_PROBE),
            Entry::Command<56, &DerivedWnd::OnSend>(BN_CLICKED, 1, 1),
            Entry::Command<59, &DerivedWnd::OnHigh>(0x400, 1000, 1010),
            Entry::Command<59, &DerivedWnd::OnRange>(BN_CLICKED, 1000, 1010),
            Entry::Command<56, &DerivedWnd::OnNever>(BN_CLICKED, 7, 5),
            Entry::Notification<61, &DerivedWnd::OnReflectedNotify>(0xBC4E, 0xFFF0, 1005, 1005),
            Entry::Notification<56, &DerivedWnd::OnReflectedClick>(0xBD11, BN_CLICKED, 0, 0),
            Entry::End(),
        };
        static const MessageMap map{&BaseWnd::GetThisMessageMap, entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    LRESULT OnWheel(UINT, UINT, int, int)
    {
        g_calls.push_back("derived wheel");
        return 0;  // declines
    }
    LRESULT OnDecline(UINT, UINT, int, int)
    {
        g_calls.push_back("derived decline");
        return 0;
    }
    // Its text is in no expected list: a decline by the entry above it moves the search to the
    // base map, not to this entry.
    LRESULT OnSecondProbe(WPARAM, LPARAM)
    {
        g_calls.push_back("derived second probe");
        return 4;
    }
    void OnSend() { g_calls.push_back("derived send"); }
    BOOL OnHigh(UINT) { g_calls.push_back("code 0x400"); return TRUE; }
    BOOL OnRange(UINT id)
    {
        g_calls.push_back("range " + std::to_string(id));
        return TRUE;
    }
    void OnNever() { g_calls.push_back("never"); }
    BOOL OnReflectedNotify(NMHDR* header, LRESULT* result)
    {
        // The code is printed in decimal, so 0xFFF0 shows up as 65520 in the expected text.
        g_calls.push_back("reflected notify " + std::to_string(header->code));
        *result = 0x55;
        // The 0x55 stored through the pointer has to come back as the answer of the parent's
        // WM_NOTIFY.
        return TRUE;
    }
    void OnReflectedClick() { g_calls.push_back("reflected click"); }
};

// Shows whether a message got past the maps to the procedure the window had before it was
// attached.
std::vector<std::string> g_plainCalls;
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the two probed messages are noted, so whatever else the window receives cannot disturb
    // the check.
    if (message == WM_MOUSEWHEEL_ || message == WM_PROBE) g_plainCalls.push_back("previous");
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakePlain()
{
    // Registering the same class name twice fails, so the static initialiser runs the registration
    // once however many windows are made.
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PlainProc;
        wc.hInstance = GetApp()->GetInstanceHandle();
        wc.lpszClassName = L"PlainForMaps";
        return RegisterClassW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, L"PlainForMaps", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           GetApp()->GetInstanceHandle(), nullptr);
}

TEST(MessageMapTest, WindowMessagesSearchDerivedMapsFirstAndDeclinedOnesGoOn)
{
    const HWND plain = MakePlain();
    DerivedWnd wnd;
    // From here the window's messages go through the maps first, with PlainProc behind them for
    // what no handler takes.
    wnd.Attach(plain);
    struct Row {
        const char* what;
        UINT message;
        LRESULT baseAnswer;
        LRESULT result;
        std::vector<std::string> calls;
        bool previous;
    };
    // In the first row the derived handler answers 0 and the base one 7, so 7 is returned and
    // PlainProc is not reached. In the second both answer 0 and the message falls through to it.
    // In the third the base answer plays no part, since no wheel message is sent; the 3 comes from
    // the base probe.
    const Row rows[] = {
        {"55 answering 0 passes to the base map", WM_MOUSEWHEEL_, 7, 7, {"derived wheel", "base wheel"}, false},
        {"and on to the previous procedure", WM_MOUSEWHEEL_, 0, 0, {"derived wheel", "base wheel"}, true},
        {"a declining handler skips the rest of its map", WM_PROBE, 7, 3, {"derived decline", "base probe"}, false},
    };
    for (const Row& row : rows) {
        g_calls.clear();
        g_plainCalls.clear();
        wnd.baseWheelAnswer = row.baseAnswer;
        EXPECT_EQ(SendMessageW(plain, row.message, 0, 0), row.result) << row.what;
        EXPECT_EQ(g_calls, row.calls) << row.what;
        EXPECT_EQ(!g_plainCalls.empty(), row.previous) << row.what;
    }
    // The wrapper lets go before the window is destroyed, so it no longer holds the handle by
    // then.
    wnd.Detach();
    DestroyWindow(plain);
}

TEST(MessageMapTest, CommandLookUpMatchesMessageCodeAndIdRange)
{
    // No window is created: a command lookup needs only the maps.
    DerivedWnd wnd;
    struct Row {
        const char* what;
        UINT id;
        // The high half is the message and the low half the notification code: 0x01110000 |
        // BN_CLICKED is WM_COMMAND with code 0.
        UINT code;
        BOOL found;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"a derived entry for id 1 overrides the base's", 1, 0x01110000 | BN_CLICKED, TRUE, {"derived send"}},
        {"code 0 in 1000 to 1010, not code 0x400", 1005, 0x01110000 | BN_CLICKED, TRUE, {"range 1005"}},
        {"a high half of 0 means WM_COMMAND", 1010, BN_CLICKED, TRUE, {"range 1010"}},
        {"outside the range", 1011, 0x01110000 | BN_CLICKED, FALSE, {}},
        {"first id 7, last id 5: 7", 7, 0x01110000 | BN_CLICKED, FALSE, {}},
        {"first id 7, last id 5: 6", 6, 0x01110000 | BN_CLICKED, FALSE, {}},
        {"first id 7, last id 5: 5", 5, 0x01110000 | BN_CLICKED, FALSE, {}},
        {"-1 is WM_COMMAND with code -1", 1, 0xFFFFFFFF, FALSE, {}},
    };
    for (const Row& row : rows) {
        g_calls.clear();
        // A void handler such as OnSend counts as handled, which is why the first row expects
        // TRUE.
        EXPECT_EQ(wnd.OnCmdMsg(row.id, row.code, nullptr), row.found) << row.what;
        EXPECT_EQ(g_calls, row.calls) << row.what;
    }
}

// The parent gets the notification and hands it back to the control's own map under a shifted
// number: WM_NOTIFY 0x004E + 0xBC00 is 0xBC4E, and WM_COMMAND 0x0111 + 0xBC00 is 0xBD11.
TEST(MessageMapTest, ReflectedNotificationsUseTheControlsIdAndReflectedCommandsIdZero)
{
    CWnd parent;
    parent.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr);
    DerivedWnd control;
    control.CreateEx(0, L"Casement Window", L"", WS_CHILD, 0, 0, 10, 10, &parent,
                     reinterpret_cast<HMENU>(static_cast<intptr_t>(1005)));
    g_calls.clear();
    NMHDR header{control.GetHwnd(), 1005, 0xFFF0};
    EXPECT_EQ(SendMessageW(parent.GetHwnd(), WM_NOTIFY, 1005, reinterpret_cast<LPARAM>(&header)), 0x55);
    // The control's id is 1005, but a reflected command is looked up with id 0. That is why the
    // click entry in DerivedWnd covers only 0 to 0.
    SendMessageW(parent.GetHwnd(), WM_COMMAND, MAKEWPARAM(1005, BN_CLICKED),
                 reinterpret_cast<LPARAM>(control.GetHwnd()));
    const std::vector<std::string> expected = {"reflected notify 65520", "reflected click"};
    EXPECT_EQ(g_calls, expected);
}

// ---- Every window-message signature --------------------------------------------------

constexpr WPARAM kW = 0xFFFE0003;  // LO 3, HI 65534 (sHI -2)
// The upper half of each word and the lower half of this one have their top bit set, so signed and
// unsigned unpacking give different text: 65535 against -1, 32769 against -32767. All four halves
// differ, so a swapped half shows as well.
constexpr LPARAM kL = 0x8001FFFF;  // LO 65535 (sLO -1), HI 32769 (sHI -32767)

// Turns whatever arguments a signature delivers into text. The Show overloads mark each value with
// its type, so a wrong type is caught as well as a wrong value.
class SignatureProbe : public CWnd {
public:
    // One template serves every argument list; TakeFor picks the instantiation.
    template <typename... A>
    LRESULT Take(A... args)
    {
        // The fold over the comma operator runs left to right, so the text keeps the argument
        // order.
        std::string text;
        ((text += (text.empty() ? "" : " ") + Show(args)), ...);
        // A call without arguments leaves "()", which differs from the empty string left when no
        // call is made.
        record = text.empty() ? "()" : text;
        return answer;
    }
    std::string record;
    // Differs from 0, the starting result, and from 1, which two signatures store, so the table
    // can tell whether the answer was kept, dropped or replaced.
    LRESULT answer = 0x77;

private:
    // "W" means the whole word arrived unchanged; anything else prints its number, so a failure
    // shows what came instead.
    static std::string Show(WPARAM w) { return w == kW ? "W" : "w?" + std::to_string(w); }
    static std::string Show(LPARAM l) { return l == kL ? "L" : "l?" + std::to_string(l); }
    static std::string Show(UINT u) { return "u" + std::to_string(u); }
    static std::string Show(int i) { return "i" + std::to_string(i); }
    static std::string Show(CWnd* wnd)
    {
        // kW and kL are not real windows. Only the handle value inside the wrapper is compared,
        // which shows which word it was made from.
        const auto h = reinterpret_cast<uintptr_t>(wnd ? wnd->GetHwnd() : nullptr);
        return h == static_cast<uintptr_t>(kW) ? "wnd(W)" : h == static_cast<uintptr_t>(kL) ? "wnd(L)" : "wnd?";
    }
};

// Maps a signature code to a handler with the argument types the framework declares for it, so the
// table need not repeat them.
template <UINT S, typename Tuple>
struct TakeFor;
template <UINT S, typename... A>
struct TakeFor<S, std::tuple<A...>> {
    // The declared pointer type selects Take<A...>; a signature with other argument types would
    // not compile against it.
    static constexpr LRESULT (SignatureProbe::*value)(A...) = &SignatureProbe::Take<A...>;
};

template <UINT S>
MessageMapEntry ProbeEntry()
{
    // The message number has no effect on these tests, because the entry is handed straight to the
    // dispatcher without a search.
    return Entry::Message<S, TakeFor<S, Casement::MessageArguments<S>>::value>(WM_PROBE);
}

struct SignatureRow {
    UINT signature;
    MessageMapEntry entry;
    const char* arguments;
    LRESULT result;  // with the handler answering 0x77 and the result starting at 0
    // What the dispatcher returns: whether the message counts as dealt with, apart from the value
    // it stores.
    BOOL handled;
};

// Lets the table name each code once, both as the number printed on failure and as the template
// argument. Handled defaults to TRUE because one row alone differs.
template <UINT S>
SignatureRow Row(const char* arguments, LRESULT result, BOOL handled = TRUE)
{
    return {S, ProbeEntry<S>(), arguments, result, handled};
}

TEST(MessageMapTest, EachWindowMessageSignatureUnpacksAndStoresAsItsCodeSays)
{
    // kW gives 3 and 65534, kL gives 65535 and 32769. So signature 10 reads "u3 wnd(L) u65534",
    // and 23 reads the halves of kL as signed, "i-1 i-32767". A result of 0 means the 0x77 was not
    // stored. Signatures 46 and 54 store 1 whatever the handler says.
    const SignatureRow rows[] = {
        Row<2>("W", 0x77), Row<3>("W", 0x77), Row<4>("W", 0x77), Row<27>("W", 0x77), Row<28>("W", 0x77),
        Row<5>("wnd(W) u65535 u32769", 0x77), Row<12>("wnd(W) u65535 u32769", 0x77),
        Row<6>("wnd(W) L", 0x77), Row<7>("L", 0x77), Row<13>("L", 0x77),
        Row<10>("u3 wnd(L) u65534", 0x77), Row<11>("u3 u65534", 0x77), Row<14>("W L", 0x77),
        Row<16>("W L", 0), Row<18>("W L", 0), Row<21>("W L", 0), Row<30>("W L", 0), Row<45>("W L", 0),
        Row<50>("W L", 0), Row<17>("W", 0), Row<20>("W", 0), Row<19>("()", 0),
        Row<22>("u3 u65534", 0), Row<23>("i-1 i-32767", 0), Row<24>("W u65535 u32769", 0),
        Row<25>("W u65535 u32769", 0), Row<26>("W wnd(L)", 0),
        Row<29>("()", 0x77), Row<40>("()", 0x77), Row<49>("()", 0x77),
        Row<31>("i0 wnd(L) wnd(W)", 0), Row<35>("wnd(W)", 0), Row<36>("wnd(L)", 0),
        Row<37>("wnd(W) u65535 u32769", 0), Row<38>("wnd(W) i-1 i-32767", 0), Row<39>("wnd(W) L", 0),
        Row<41>("u3 wnd(L) u65534", 0), Row<42>("i3 i-2 wnd(L)", 0), Row<43>("i3 i-2", 0),
        Row<44>("L", 0), Row<51>("L", 0), Row<46>("W L", 1), Row<54>("W L", 1), Row<47>("W L", 0x77),
        Row<48>("i-1 i-32767", 0x77), Row<69>("i-1 i-32767", 0x77), Row<52>("u3 u65534 L", 0),
        Row<53>("W i-1 i-32767", 0), Row<55>("u3 u65534 i-1 i-32767", 0x77),
        Row<68>("()", 0x77, FALSE),  // a non-zero answer means not handled
    };
    SignatureProbe probe;
    for (const SignatureRow& row : rows) {
        probe.record.clear();
        // Reset for each row, since several signatures leave it untouched and an earlier 0x77
        // would otherwise show through.
        LRESULT result = 0;
        EXPECT_EQ(Casement::DispatchMsgEntry(&probe, row.entry, kW, kL, &result), row.handled) << row.signature;
        EXPECT_EQ(probe.record, row.arguments) << row.signature;
        EXPECT_EQ(result, row.result) << row.signature;
    }
    // The answers that decline: 55 with 0, 68 with 0 handled.
    probe.answer = 0;
    LRESULT result = 0;
    // The two codes read a zero in opposite ways: 55 takes it as a decline, 68 as handled. The
    // table above has the reverse for 0x77.
    EXPECT_FALSE(Casement::DispatchMsgEntry(&probe, ProbeEntry<55>(), kW, kL, &result));
    EXPECT_TRUE(Casement::DispatchMsgEntry(&probe, ProbeEntry<68>(), kW, kL, &result));
    // Drops the temporary wrappers made for the two made-up handles, so later tests do not meet
    // them.
    GetApp()->CleanupTemps();
}

// ---- Signatures handing over device-context and menu wrappers ------------------------

// Each signature's entry answers its own message, so the rows reach the
// handlers through SendMessageW on a real window.
constexpr UINT WM_WRAPPER_BASE = WM_USER + 100;

class WrapperProbe : public CWnd {
public:
    // Each entry's message is the base plus its signature code, so a row's code also selects the
    // message to send.
    static const MessageMap* GetThisMessageMap()
    {
        static const MessageMapEntry entries[] = {
            Entry::Message<1, &WrapperProbe::Dc>(WM_WRAPPER_BASE + 1),
            Entry::Message<8, &WrapperProbe::DcWndType>(WM_WRAPPER_BASE + 8),
            Entry::Message<9, &WrapperProbe::DcType>(WM_WRAPPER_BASE + 9),
            Entry::Message<15, &WrapperProbe::LoHiMenu>(WM_WRAPPER_BASE + 15),
            Entry::Message<32, &WrapperProbe::Dc>(WM_WRAPPER_BASE + 32),
            Entry::Message<33, &WrapperProbe::Menu>(WM_WRAPPER_BASE + 33),
            Entry::Message<34, &WrapperProbe::MenuPoint>(WM_WRAPPER_BASE + 34),
            Entry::End(),
        };
        static const MessageMap map{&CWnd::GetThisMessageMap, entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
    // What no entry handles ends here.
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        // Only messages above the base are noted, so the ordinary traffic of creating the window
        // leaves the flag alone.
        if (message > WM_WRAPPER_BASE) passedOn = true;
        return CWnd::DefWindowProc(message, wParam, lParam);
    }

    // Serves signatures 1 and 32. Both deliver the same argument, but 1 returns the handler's 0x77
    // and 32 leaves the result 0.
    LRESULT Dc(Casement::CDC* dc) { return Note(Show(dc)); }
    LRESULT DcWndType(Casement::CDC* dc, CWnd* wnd, UINT type) { return Note(Show(dc) + " " + Show(wnd) + " u" + std::to_string(type)); }
    LRESULT DcType(Casement::CDC* dc, UINT type) { return Note(Show(dc) + " u" + std::to_string(type)); }
    LRESULT LoHiMenu(UINT lo, UINT hi, Casement::CMenu* menu) { return Note("u" + std::to_string(lo) + " u" + std::to_string(hi) + " " + Show(menu)); }
    LRESULT Menu(Casement::CMenu* menu) { return Note(Show(menu)); }
    LRESULT MenuPoint(Casement::CMenu* menu, int x, int y) { return Note(Show(menu) + " i" + std::to_string(x) + " i" + std::to_string(y)); }

    std::string record;
    bool passedOn = false;
    // The test fills in these three handles before sending; the Show functions compare against
    // them to prove that a wrapper holds the very handle the message carried.
    HDC hdc = nullptr;
    HMENU menu = nullptr;
    HWND control = nullptr;

private:
    // Gives every handler the same answer, so a differing result comes from the signature alone.
    LRESULT Note(std::string text)
    {
        record = std::move(text);
        return 0x77;
    }
    std::string Show(Casement::CDC* dc) const { return dc && dc->GetHDC() == hdc ? "dc" : "dc?"; }
    std::string Show(Casement::CMenu* m) const { return m && m->GetHandle() == menu ? "menu" : "menu?"; }
    // "wnd(0)": a wrapper holding the null handle; "null": no wrapper at all.
    std::string Show(CWnd* wnd) const
    {
        if (!wnd) return "null";
        if (wnd->GetHwnd() == control) return "wnd";
        return wnd->GetHwnd() ? "wnd?" : "wnd(0)";
    }
};

TEST(MessageMapTest, DeviceContextAndMenuSignaturesHandOverWrappersThatReleaseNothing)
{
    WrapperProbe probe;
    probe.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    CWnd control;
    control.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    probe.hdc = ::CreateCompatibleDC(nullptr);
    probe.menu = ::CreatePopupMenu();
    probe.control = control.GetHwnd();
    // For signatures 8 and 9 lParam points to such a record instead of holding a handle.
    // SendMessageW returns only after the handler has run, so a record on the stack lives long
    // enough.
    Casement::CtlColorRecord record{probe.control, probe.hdc, 6};
    Casement::CtlColorRecord noWindow{nullptr, probe.hdc, 6};
    const auto dcW = reinterpret_cast<WPARAM>(probe.hdc);
    const auto menuW = reinterpret_cast<WPARAM>(probe.menu);
    const auto recordL = reinterpret_cast<LPARAM>(&record);
    // wParam and lParam are given per row because the handle sits in different places: signature
    // 15 takes its menu from lParam, while 33 and 34 take theirs from wParam.
    struct Row {
        UINT signature;
        WPARAM w;
        LPARAM l;
        const char* arguments;
        LRESULT result;  // with the handler answering 0x77 and the result starting at 0
    };
    const Row rows[] = {
        {1, dcW, 0, "dc", 0x77},
        {8, 0, recordL, "dc wnd u6", 0x77},
        // No wrapper for a null record window: a stack wrapper holding it, never null.
        {8, 0, reinterpret_cast<LPARAM>(&noWindow), "dc wnd(0) u6", 0x77},
        {9, 0, recordL, "dc u6", 0x77},
        {15, 0xFFFE0003, reinterpret_cast<LPARAM>(probe.menu), "u3 u65534 menu", 0x77},
        {32, dcW, 0, "dc", 0},
        {33, menuW, 0, "menu", 0},
        {34, menuW, static_cast<LPARAM>(0x8001FFFF), "menu i-1 i-32767", 0},
    };
    for (const Row& row : rows) {
        probe.record.clear();
        probe.passedOn = false;
        // This goes the full way through the window procedure, the map search and the dispatch,
        // unlike the direct dispatcher calls of the previous test.
        EXPECT_EQ(SendMessageW(probe.GetHwnd(), WM_WRAPPER_BASE + row.signature, row.w, row.l), row.result)
            << row.signature;
        EXPECT_EQ(probe.record, row.arguments) << row.signature;
        EXPECT_FALSE(probe.passedOn) << row.signature << ": handled";
    }
    // The stack wrapper never entered the window map, where the null handle
    // stands for the top placement.
    EXPECT_EQ(GetApp()->GetCWndFromMap(nullptr), &CWnd::wndTop);
    // The wrappers were temporaries: emptying the lists leaves the DC, menu and window.
    GetApp()->CleanupTemps();
    // These calls succeed only on live objects, so a wrapper that had released its handle would be
    // caught here. The test itself then frees what it made.
    EXPECT_NE(::SaveDC(probe.hdc), 0);
    EXPECT_TRUE(::IsMenu(probe.menu));
    EXPECT_TRUE(::IsWindow(probe.control));
    EXPECT_TRUE(::DeleteDC(probe.hdc));
    EXPECT_TRUE(::DestroyMenu(probe.menu));
    control.Destroy();
    probe.Destroy();
}

// ---- Command signatures ----------------------------------------------------------------

class CommandProbe : public CWnd {
public:
    // The handlers come in pairs, void and BOOL. The dispatcher answers TRUE for a void one and
    // passes on the answer of a BOOL one.
    void None() { record = "()"; }
    BOOL NoneBool() { record = "()"; return answer; }
    void Id(UINT id) { record = "id" + std::to_string(id); }
    BOOL IdBool(UINT id) { record = "id" + std::to_string(id); return answer; }
    void Notify(NMHDR* header, LRESULT* result) { record = Pair(header, result); }
    BOOL NotifyBool(NMHDR* header, LRESULT* result) { record = Pair(header, result); return answer; }
    void IdNotify(UINT id, NMHDR* header, LRESULT* result) { record = "id" + std::to_string(id) + " " + Pair(header, result); }
    BOOL IdNotifyBool(UINT id, NMHDR* header, LRESULT* result)
    {
        record = "id" + std::to_string(id) + " " + Pair(header, result);
        return answer;
    }
    // Receives the raw extra pointer, the same argument that the notify signatures read as a
    // result and header pair.
    void Extra(void* extra) { record = extra ? "extra" : "null"; }
    BOOL ExtraBool(void* extra) { record = extra ? "extra" : "null"; return answer; }

    std::string record;
    // FALSE, so that a BOOL signature can be told apart from a void one, whose dispatch answers
    // TRUE.
    BOOL answer = FALSE;
    static NMHDR s_header;
    static LRESULT s_result;

private:
    static std::string Pair(NMHDR* header, LRESULT* result)
    {
        // Compares addresses, not contents: the handler must be given the caller's own header and
        // result, or what it writes would be lost.
        return std::string(header == &s_header ? "hdr" : "hdr?") + (result == &s_result ? " res" : " res?");
    }
};
NMHDR CommandProbe::s_header{};
LRESULT CommandProbe::s_result = 0;

TEST(MessageMapTest, CommandSignaturesCallAndAnswerAsTheirCodeSays)
{
    struct Row {
        MessageMapEntry entry;
        const char* arguments;
        BOOL answer;  // with the handler answering FALSE
    };
    // Id 4 lies within 1 to 9. The "id4" rows show that the dispatched id is passed, not a bound
    // of the range. Signatures 64 and 65 expect an empty record with TRUE: they count as handled
    // although no handler runs.
    const Row rows[] = {
        {Entry::Command<56, &CommandProbe::None>(0, 1, 9), "()", TRUE},
        {Entry::Command<57, &CommandProbe::NoneBool>(0, 1, 9), "()", FALSE},
        {Entry::Command<58, &CommandProbe::Id>(0, 1, 9), "id4", TRUE},
        {Entry::Command<59, &CommandProbe::IdBool>(0, 1, 9), "id4", FALSE},
        {Entry::Command<60, &CommandProbe::Notify>(0, 1, 9), "hdr res", TRUE},
        {Entry::Command<61, &CommandProbe::NotifyBool>(0, 1, 9), "hdr res", FALSE},
        {Entry::Command<62, &CommandProbe::IdNotify>(0, 1, 9), "id4 hdr res", TRUE},
        {Entry::Command<63, &CommandProbe::IdNotifyBool>(0, 1, 9), "id4 hdr res", FALSE},
        {Entry::Command<64, &CommandProbe::None>(0, 1, 9), "", TRUE},
        {Entry::Command<65, &CommandProbe::None>(0, 1, 9), "", TRUE},
        {Entry::Command<66, &CommandProbe::Extra>(0, 1, 9), "extra", TRUE},
        {Entry::Command<67, &CommandProbe::ExtraBool>(0, 1, 9), "extra", FALSE},
    };
    CommandProbe probe;
    // The result pointer comes first and the header second, the reverse of the order in which the
    // handlers take them.
    Casement::NotifyPair pair{&CommandProbe::s_result, &CommandProbe::s_header};
    for (const Row& row : rows) {
        probe.record.clear();
        EXPECT_EQ(Casement::DispatchCmdEntry(&probe, row.entry, 4, &pair), row.answer) << row.entry.signature;
        EXPECT_EQ(probe.record, row.arguments) << row.entry.signature;
        // In the window-message search a command code is handled without a call.
        probe.record.clear();
        LRESULT result = 0;
        // Tells a skipped call from a made one by the record, which was cleared just above and has
        // to stay empty.
        EXPECT_TRUE(Casement::DispatchMsgEntry(&probe, row.entry, 0, 0, &result));
        EXPECT_EQ(probe.record, "");
    }
}

}  // namespace

// ---- Event maps ------------------------------------------------------------------------

namespace events {

using Casement::EventMap;
using Casement::EventMapEntry;

// As the last id alone it narrows an entry to its first id; as both first and last it widens the
// entry to any control.
constexpr UINT kAny = 0xFFFFFFFFu;

// Fills the handler slot only. The tests look entries up and do not invoke them.
BOOL Handler(CWnd*, Any*, size_t) { return TRUE; }

// The last three values of an entry are its kind, first id and last id. "Ready" therefore handles
// dispatch id 7 for controls 10 to 12.
class DialogWithEvents : public CWnd {
public:
    const EventMap* GetEventSinkMap() const override
    {
        // The entry after the end would match any control with dispatch id 10, so finding it would
        // show that the scan ran past the end mark.
        static const EventMapEntry entries[] = {
            {"Ready", 7, nullptr, 24, &Handler, nullptr, 0, 10, 12},
            {"Single", 8, nullptr, 24, &Handler, nullptr, 0, 20, kAny},
            {"NotAHandler", 9, nullptr, 24, &Handler, nullptr, 1, 10, 12},
            {nullptr, 0, nullptr, 0, nullptr, nullptr, -1, 0, 0},
            {"AfterTheEnd", 10, nullptr, 24, &Handler, nullptr, 0, kAny, kAny},
        };
        static const EventMap map{Casement::RootEventMap(), entries};
        return &map;
    }
};

// Repeats dispatch id 7 for any control. A match there shows which map was searched first, and the
// host is the fallback when the dialog's range does not fit.
class HostWithEvents : public CWnd {
public:
    const EventMap* GetEventSinkMap() const override
    {
        static const EventMapEntry entries[] = {
            {"Ready", 7, nullptr, 24, &Handler, nullptr, 0, kAny, kAny},
            {"Any", 11, nullptr, 24, &Handler, nullptr, 0, kAny, kAny},
            {nullptr, 0, nullptr, 0, nullptr, nullptr, -1, 0, 0},
        };
        static const EventMap map{Casement::RootEventMap(), entries};
        return &map;
    }
};

// With dispatch id 7, control 11 falls in the dialog's 10 to 12 and stops there, while control 13
// does not and goes on to the host.
TEST(EventMapTest, TheDialogIsSearchedBeforeTheHostWithTheControlIdRules)
{
    DialogWithEvents dialog;
    HostWithEvents host;
    struct Row {
        const char* what;
        bool withDialog;
        LONG dispatchId;
        UINT controlId;
        const char* name;  // null: no match
        const CWnd* wrapper;
    };
    const Row rows[] = {
        {"the dialog before the host", true, 7, 11, "Ready", &dialog},
        {"outside the dialog's range, the host's any-control entry", true, 7, 13, "Ready", &host},
        {"without a dialog, the host alone", false, 7, 11, "Ready", &host},
        {"last id -1: the first id alone", true, 8, 20, "Single", &dialog},
        {"last id -1: another id does not match", true, 8, 21, nullptr, nullptr},
        {"first and last -1: any control", true, 11, 999, "Any", &host},
        {"kind other than 0 is no handler", true, 9, 11, nullptr, nullptr},
        {"kind -1 ends the map", true, 10, 1, nullptr, nullptr},
        {"no match", true, 12, 1, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        const Casement::EventMatch match =
            Casement::FindEventEntry(row.withDialog ? &dialog : nullptr, &host, row.dispatchId, row.controlId);
        if (!row.name) {
            EXPECT_EQ(match.entry, nullptr) << row.what;
            EXPECT_EQ(match.wrapper, nullptr) << row.what;
            // The checks below read through the entry, which is null in these rows.
            continue;
        }
        // ASSERT, because the next line dereferences the entry.
        ASSERT_NE(match.entry, nullptr) << row.what;
        EXPECT_STREQ(match.entry->name, row.name) << row.what;
        // Both maps hold an entry named "Ready", so the name alone does not tell whose it is; the
        // wrapper does.
        EXPECT_EQ(match.wrapper, row.wrapper) << row.what;
    }
    // The root map holds only its end entry.
    EXPECT_EQ(CWnd().GetEventSinkMap()->entries[0].kind, -1);
}

}  // namespace events
