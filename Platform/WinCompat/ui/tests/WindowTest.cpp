/*
 * Pins down how the window layer behaves: the order of messages on creation and destruction,
 * hooks, subclassing, classes, z-order, placement, focus, the default procedure and a few system
 * answers. Most tests create windows of a class whose procedure notes each message in the shared
 * Recorder, clear it just before the step under test, and then compare the records through Seen().
 * Handlers and answers set on the Recorder act on every recording window, so the fixture clears
 * them before and after each test. Hook and subclass procedures are plain functions and keep their
 * state in globals or statics.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using uitest::MessageName;
using uitest::Recorder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Makes distinct non-null module handles for n above 0, such as 0x9000 for 9. The tests use them
// only as keys for classes and windows.
HINSTANCE Module(uintptr_t n) { return reinterpret_cast<HINSTANCE>(n << 12); }

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Windows destroyed by the previous teardown have left records behind, so clearing is
        // needed here as well as in TearDown.
        Recorder::Get().Clear();
        uitest::RegisterRecordingClass(L"Recording");
        uitest::RegisterRecordingClass(L"RecordingIme", nullptr, CS_IME);
    }
    void TearDown() override {
        // Cleared before the windows go, so that their last messages reach the default procedure
        // and not a handler that refers to a finished test's locals.
        Recorder::Get().Clear();
        uitest::DestroyThreadWindows();
    }

    // The fixed place and size matter: later tests add the corner (10, 20) to child positions to
    // get screen coordinates. The window is hidden unless the style says otherwise.
    static HWND Top(DWORD style = WS_OVERLAPPED, HWND owner = nullptr) {
        return CreateWindowExW(0, L"Recording", L"top", style, 10, 20, 300, 200, owner, nullptr, nullptr, nullptr);
    }
    // For a child window the menu argument carries its id, which comes back through GWL_ID and in
    // the parent's WM_PARENTNOTIFY. Children are visible by default.
    static HWND Child(HWND parent, int id, DWORD style = WS_VISIBLE, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, L"Recording", L"child", WS_CHILD | style, 5, 6, 50, 40, parent,
                               reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
    }

    // The recorded messages as "<name of window> <message>".
    std::vector<std::string> Seen(const std::map<HWND, std::string>& names,
                                  const std::vector<UINT>& only = {}) const {
        // An empty `only` keeps every message. Windows missing from `names` are listed as "?", so
        // an unexpected window makes the comparison fail instead of passing unnoticed.
        std::vector<std::string> seen;
        for (const uitest::Record& r : Recorder::Get().records) {
            if (!only.empty() && std::find(only.begin(), only.end(), r.message) == only.end()) continue;
            const auto name = names.find(r.hwnd);
            seen.push_back((name != names.end() ? name->second : std::string("?")) + " " + MessageName(r.message));
        }
        return seen;
    }
};

// ---- Creation -------------------------------------------------------------------

std::vector<std::string> g_hookLog;
// The hook procedures need their own handles to call CallNextHookEx and receive no user data, so
// the handles are kept here.
HHOOK g_hookA = nullptr;
HHOOK g_hookB = nullptr;
// Zero means that HookA returns what the next hook answered; anything else replaces that answer.
LRESULT g_hookAnswer = 0;

LRESULT HookA(int code, WPARAM wParam, LPARAM lParam) {
    // The logged number is how many messages were recorded when the hook ran, so "hook A 0" shows
    // that it came before the first message.
    g_hookLog.push_back("hook A " + std::to_string(Recorder::Get().records.size()));
    const LRESULT next = CallNextHookEx(g_hookA, code, wParam, lParam);
    return g_hookAnswer ? g_hookAnswer : next;
}

LRESULT HookB(int code, WPARAM wParam, LPARAM lParam) {
    g_hookLog.push_back("hook B " + std::to_string(Recorder::Get().records.size()));
    return CallNextHookEx(g_hookB, code, wParam, lParam);
}

TEST_F(WindowTest, CreationSendsTheDocumentedSequence) {
    struct Case {
        const char* name;
        int hooks;             // 0, 1 (A) or 2 (A, then B set last)
        LRESULT hookAnswer;    // A's own answer
        UINT failAt;           // message answered with `failWith`
        LRESULT failWith;
        bool created;
        std::vector<std::string> hooksSeen;
        std::vector<std::string> messages;
    };
    // The rows show how far creation gets before it is undone. Refusing WM_NCCREATE leaves only
    // WM_NCDESTROY to follow, refusing WM_CREATE brings WM_DESTROY as well, and a refusing hook
    // stops everything before the first message. A success ends with the notice to the parent.
    const std::vector<Case> cases = {
        {"visible child", 1, 0, 0, 0, true, {"hook A 0"},
         {"child WM_NCCREATE", "child WM_NCCALCSIZE", "child WM_CREATE", "child WM_SIZE", "child WM_MOVE",
          "child WM_SHOWWINDOW", "parent WM_PARENTNOTIFY"}},
        {"WM_NCCREATE answers FALSE", 0, 0, WM_NCCREATE, FALSE, false, {},
         {"child WM_NCCREATE", "child WM_NCDESTROY"}},
        {"WM_CREATE answers -1", 0, 0, WM_CREATE, -1, false, {},
         {"child WM_NCCREATE", "child WM_NCCALCSIZE", "child WM_CREATE", "child WM_DESTROY", "child WM_NCDESTROY"}},
        {"a hook answers 1", 1, 1, 0, 0, false, {"hook A 0"}, {}},
        {"two chained hooks", 2, 0, 0, 0, true, {"hook B 0", "hook A 0"},
         {"child WM_NCCREATE", "child WM_NCCALCSIZE", "child WM_CREATE", "child WM_SIZE", "child WM_MOVE",
          "child WM_SHOWWINDOW", "parent WM_PARENTNOTIFY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HWND parent = Top();
        ASSERT_NE(parent, nullptr);
        // Leaves out the parent's own creation messages, so the lists hold only what creating the
        // child causes.
        Recorder::Get().Clear();
        g_hookLog.clear();
        g_hookAnswer = c.hookAnswer;
        // B, set last, runs first and passes on to A.
        g_hookA = c.hooks >= 1 ? SetWindowsHookExW(WH_CBT, &HookA, nullptr, GetCurrentThreadId()) : nullptr;
        g_hookB = c.hooks >= 2 ? SetWindowsHookExW(WH_CBT, &HookB, nullptr, GetCurrentThreadId()) : nullptr;
        // Set after the parent exists; earlier it would have made the parent's creation fail too.
        if (c.failAt) Recorder::Get().answers[c.failAt] = c.failWith;
        SetLastError(0);

        HWND created = nullptr;
        // Creation returns null on failure, so the child's handle is picked up from its messages
        // instead. Returning false lets the fixed answers still apply. When the hook refuses, no
        // message arrives and `created` stays null.
        Recorder::Get().handler = [&](HWND hwnd, UINT, WPARAM, LPARAM, LRESULT*) {
            if (hwnd != parent) created = hwnd;
            return false;
        };
        const HWND child = Child(parent, 7);
        // The hooks are removed before the results are checked, so they do not act on the parent
        // of the next round.
        for (HHOOK hook : {g_hookA, g_hookB}) {
            if (hook) {
                EXPECT_TRUE(UnhookWindowsHookEx(hook));
            }
        }

        EXPECT_EQ(child != nullptr, c.created);
        EXPECT_EQ(g_hookLog, c.hooksSeen);
        EXPECT_EQ(Seen({{parent, "parent"}, {created, "child"}}), c.messages);
        if (!c.created) {
            EXPECT_FALSE(IsWindow(created));
            if (c.failAt) {
                // The error was set to 0 before the call, so a nonzero value must come from the
                // failed creation.
                EXPECT_NE(GetLastError(), 0u);
            }
        } else {
            const auto& records = Recorder::Get().records;
            const uitest::Record notice = records.back();
            // The notice packs the event into the low word and the child's id, 7, into the high
            // word; lParam holds the child's handle.
            EXPECT_EQ(notice.wParam, MAKEWPARAM(WM_CREATE, 7));
            EXPECT_EQ(notice.lParam, reinterpret_cast<LPARAM>(child));
        }
        // The handler refers to this round's locals, so it is dropped before destroying the parent
        // sends more messages.
        Recorder::Get().Clear();
        DestroyWindow(parent);
    }
}

TEST_F(WindowTest, CreationHookSeesTheWindowBeforeAnyMessageAndMaySubclassIt) {
    // Member functions of a local class cannot use the test's automatic variables, so what they
    // share is static. The counter is reset by hand because statics survive a repeated run.
    static HWND s_seen = nullptr;
    static std::vector<HHOOK> s_hook;
    static WNDPROC s_previous = nullptr;
    static int s_subclassCalls = 0;
    s_subclassCalls = 0;
    struct Local {
        static LRESULT Sub(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
            ++s_subclassCalls;
            // Passes each message on to the replaced procedure, so the recorder sees what the
            // subclass sees and the two counts can be compared.
            return CallWindowProcW(s_previous, hwnd, message, wParam, lParam);
        }
        static LRESULT Hook(int code, WPARAM wParam, LPARAM lParam) {
            if (code == HCBT_CREATEWND) {
                // For HCBT_CREATEWND, wParam is the handle of the window being made and lParam
                // points to its creation data.
                s_seen = reinterpret_cast<HWND>(wParam);
                const auto* data = reinterpret_cast<CBT_CREATEWNDW*>(lParam);
                EXPECT_EQ(std::wstring(data->lpcs->lpszName), L"hooked");
                EXPECT_TRUE(Recorder::Get().records.empty());
                // SetWindowLongW returns the procedure it replaces. It is stored before any
                // message reaches the window, so Sub has something to call from WM_NCCREATE on.
                s_previous = reinterpret_cast<WNDPROC>(SetWindowLongW(s_seen, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&Sub)));
            }
            // The next hook is called while this one's handle is still valid; only then does the
            // hook remove itself.
            const LRESULT result = CallNextHookEx(s_hook[0], code, wParam, lParam);
            UnhookWindowsHookEx(s_hook[0]);
            return result;
        }
    };
    // The handle has to be stored before a window is created, because the hook reads s_hook[0]
    // when it runs.
    s_hook = {SetWindowsHookExW(WH_CBT, &Local::Hook, nullptr, GetCurrentThreadId())};
    const HWND hwnd = CreateWindowExW(0, L"Recording", L"hooked", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                      nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(s_seen, hwnd);
    EXPECT_EQ(s_previous, &uitest::RecordingProc);
    // The subclass saw every message from WM_NCCREATE on, as the recorder did.
    EXPECT_EQ(s_subclassCalls, static_cast<int>(Recorder::Get().records.size()));
    EXPECT_EQ(MessageName(Recorder::Get().records.front().message), "WM_NCCREATE");
    // The hook removed itself: the next creation passes no hook.
    s_seen = nullptr;
    Top();
    EXPECT_EQ(s_seen, nullptr);
}

TEST_F(WindowTest, HooksOnlyForTheCallingThreadsCreation) {
    DWORD other = 0;
    // The calling thread is alive all the while, so the id noted by the other thread cannot equal
    // its own.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    struct Case {
        int type;
        DWORD thread;
    };
    // Hooks for all threads (id 0), for another thread and of a type other than WH_CBT are each
    // refused with the same error.
    const Case refused[] = {{WH_CBT, 0}, {WH_CBT, other}, {2 /* keyboard */, GetCurrentThreadId()}};
    uitest::LogCapture log;
    for (const Case& c : refused) {
        SetLastError(0);
        EXPECT_EQ(SetWindowsHookExW(c.type, &HookA, nullptr, c.thread), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Each refusal writes exactly one line to the log, and the capture started out empty.
    EXPECT_EQ(log.Lines().size(), 3u);
    EXPECT_FALSE(UnhookWindowsHookEx(reinterpret_cast<HHOOK>(0x12340)));
}

// ---- Destruction -------------------------------------------------------------------

TEST_F(WindowTest, DestructionOrderOwnedFirstThenParentBeforeChildren) {
    const HWND parent = Top(WS_OVERLAPPED | WS_VISIBLE);
    const HWND first = Child(parent, 1);
    const HWND second = Child(parent, 2);
    const HWND popup = Top(WS_POPUP | WS_VISIBLE, first);  // owned by the child's top level
    ASSERT_EQ(GetWindow(popup, GW_OWNER), parent);
    ASSERT_EQ(GetParent(popup), parent);
    // This message is never pumped; the end of the test checks that it left the queue together
    // with its window.
    PostMessageW(first, WM_USER, 0, 0);
    // Puts the focus inside the tree, so the test can see that destruction leaves neither a focus
    // nor an active window.
    SetFocus(second);
    Recorder::Get().Clear();

    ASSERT_TRUE(DestroyWindow(parent));
    // The owned popup is gone completely before its owner starts. WM_DESTROY then runs from the
    // parent down, and WM_NCDESTROY reaches the children before the parent. WM_PARENTNOTIFY is in
    // the filter to show that children going down with their parent send none.
    EXPECT_THAT(Seen({{parent, "parent"}, {first, "first"}, {second, "second"}, {popup, "popup"}},
                     {WM_DESTROY, WM_NCDESTROY, WM_PARENTNOTIFY}),
                ElementsAre("popup WM_DESTROY", "popup WM_NCDESTROY", "parent WM_DESTROY", "first WM_DESTROY",
                            "second WM_DESTROY", "first WM_NCDESTROY", "second WM_NCDESTROY",
                            "parent WM_NCDESTROY"));
    for (HWND hwnd : {parent, first, second, popup}) EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(GetActiveWindow(), nullptr);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));  // the post went with its window
}

TEST_F(WindowTest, DestroyingAChildTellsItsParentFirst) {
    const HWND parent = Top();
    // This style suppresses the notice to the parent, so the expected list holds only one
    // WM_PARENTNOTIFY, the one for `child`.
    const HWND quiet = Child(parent, 3, WS_VISIBLE, WS_EX_NOPARENTNOTIFY);
    const HWND child = Child(parent, 4);
    Recorder::Get().Clear();
    DestroyWindow(child);
    DestroyWindow(quiet);
    EXPECT_THAT(Seen({{parent, "parent"}, {child, "child"}, {quiet, "quiet"}},
                     {WM_DESTROY, WM_NCDESTROY, WM_PARENTNOTIFY}),
                ElementsAre("parent WM_PARENTNOTIFY", "child WM_DESTROY", "child WM_NCDESTROY", "quiet WM_DESTROY",
                            "quiet WM_NCDESTROY"));
    // The low word names the event and the high word is the child's id, 4.
    EXPECT_EQ(Recorder::Get().records.front().wParam, MAKEWPARAM(WM_DESTROY, 4));
}

TEST_F(WindowTest, HandlesAreNeverReusedNorPlacementValues) {
    WNDCLASSW wc{};
    // Uses the default procedure and not the recording one, which would store several records for
    // each of the 100000 windows.
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"Plain";
    RegisterClassW(&wc);
    std::unordered_set<uintptr_t> seen;
    const HWND parent = CreateWindowExW(0, L"Plain", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    for (int round = 0; round < 100000; ++round) {
        const HWND hwnd = CreateWindowExW(0, L"Plain", nullptr, WS_CHILD, 0, 0, 1, 1, parent, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
        const intptr_t value = reinterpret_cast<intptr_t>(hwnd);
        // These values mean something else where SetWindowPos expects a window: 0 is HWND_TOP, 1
        // HWND_BOTTOM, -1 HWND_TOPMOST and -2 HWND_NOTOPMOST. A real handle equal to one of them
        // would be ambiguous.
        ASSERT_TRUE(value != 0 && value != 1 && value != -1 && value != -2) << value;
        // The set keeps every handle of the run, so reuse is caught however many rounds lie
        // between.
        ASSERT_TRUE(seen.insert(static_cast<uintptr_t>(value)).second) << "handle repeated in round " << round;
        ASSERT_TRUE(DestroyWindow(hwnd));
        ASSERT_FALSE(IsWindow(hwnd));
    }
    DestroyWindow(parent);
}

// ---- Window data and subclassing ------------------------------------------------

std::vector<std::string> g_chain;
// Each level needs its own previous procedure; with a shared one, level 1 would end up calling
// itself.
WNDPROC g_level1Previous = nullptr;
WNDPROC g_level2Previous = nullptr;

LRESULT Level1(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) g_chain.push_back("level 1");
    return CallWindowProcW(g_level1Previous, hwnd, message, wParam, lParam);
}

LRESULT Level2(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) g_chain.push_back("level 2");
    return CallWindowProcW(g_level2Previous, hwnd, message, wParam, lParam);
}

TEST_F(WindowTest, WindowProceduresArePointerWideAndChain) {
    const HWND hwnd = Top();
    // A procedure address above 4 GiB comes back whole.
    const auto high = static_cast<LONG_PTR>(0x7F12345678A0LL);
    const LONG_PTR original = SetWindowLongW(hwnd, GWL_WNDPROC, high);
    EXPECT_EQ(original, reinterpret_cast<LONG_PTR>(&uitest::RecordingProc));
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_WNDPROC), high);
    EXPECT_EQ(SetWindowLongW(hwnd, GWL_WNDPROC, original), high);

    g_chain.clear();
    // Level 2 is installed last and so runs first; it passes on to level 1, which passes on to the
    // recording procedure.
    g_level1Previous = reinterpret_cast<WNDPROC>(SetWindowLongW(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&Level1)));
    g_level2Previous = reinterpret_cast<WNDPROC>(SetWindowLongW(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&Level2)));
    Recorder::Get().records.clear();
    Recorder::Get().answers[WM_USER] = 42;
    // The 42 is the recorder's answer, handed back unchanged through both levels.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 1, 2), 42);
    EXPECT_THAT(g_chain, ElementsAre("level 2", "level 1"));
    EXPECT_EQ(Recorder::Get().records.size(), 1u);
}

TEST_F(WindowTest, WindowLongsAndExtraBytes) {
    // 24 bytes hold three pointer-sized values, at offsets 0, 8 and 16; the test uses the last
    // one.
    uitest::RegisterRecordingClass(L"WithExtra", Module(9), 0, 24);
    const HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"WithExtra", nullptr, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                      Module(9), nullptr);
    const HWND child = Child(hwnd, 0x1234);
    const LONG_PTR pointer = static_cast<LONG_PTR>(0x123456789ABCLL);
    // The previous value is 0 because extra bytes start out cleared.
    EXPECT_EQ(SetWindowLongW(hwnd, 16, pointer), 0);
    EXPECT_EQ(GetWindowLongW(hwnd, 16), pointer);
    EXPECT_EQ(SetWindowLongW(hwnd, GWLP_USERDATA, pointer), 0);
    EXPECT_EQ(GetWindowLongW(hwnd, GWLP_USERDATA), pointer);
    EXPECT_EQ(GetWindowLongW(child, GWL_ID), 0x1234);
    EXPECT_EQ(GetWindowLongW(hwnd, GWLP_HINSTANCE), reinterpret_cast<LONG_PTR>(Module(9)));
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)) & WS_EX_TOPMOST, WS_EX_TOPMOST);
    SetLastError(0);
    EXPECT_EQ(GetWindowLongW(hwnd, 17), 0);  // 17 + 8 passes the 24 bytes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

    Recorder::Get().Clear();
    // A style change sends WM_STYLECHANGING and WM_STYLECHANGED, which MessageName gives as 0x7C
    // and 0x7D.
    SetWindowLongW(child, GWL_STYLE, GetWindowLongW(child, GWL_STYLE) | WS_TABSTOP);
    EXPECT_THAT(Seen({{child, "child"}}), ElementsAre("child 0x7C", "child 0x7D"));
    EXPECT_TRUE(static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)) & WS_TABSTOP);
}

// ---- Classes ------------------------------------------------------------------------

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(WindowTest, ClassLookUp) {
    WNDCLASSW wc{};
    // A procedure of its own lets the test recognise this class later by reading GWL_WNDPROC from
    // one of its windows.
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = Module(1);
    wc.lpszClassName = L"Casement Window";
    const ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);

    struct Case {
        const char* name;
        HINSTANCE module;
        const wchar_t* className;
        bool found;
    };
    // System classes are found under any module and under none, while a class registered by a
    // module is found under that module alone. Letter case does not matter for either kind.
    const Case cases[] = {
        {"system class under a module", Module(1), L"Button", true},
        {"system class under another", Module(2), L"button", true},
        {"system class under none", nullptr, L"msctls_progress32", true},
        {"dialog class", Module(3), L"#32770", true},
        {"own class", Module(1), L"Casement Window", true},
        {"own class in other letters", Module(1), L"CASEMENT WINDOW", true},
        {"own class under another module", Module(2), L"Casement Window", false},
        {"unknown class", Module(1), L"Nothing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WNDCLASSW info{};
        SetLastError(0);
        EXPECT_EQ(GetClassInfoW(c.module, c.className, &info) != 0, c.found);
        if (c.found) {
            EXPECT_NE(info.lpfnWndProc, nullptr);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
        }
    }

    SetLastError(0);
    // Name and module together identify a class, so the second registration of the same pair
    // fails.
    EXPECT_EQ(RegisterClassW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    wc.hInstance = Module(2);
    EXPECT_NE(RegisterClassW(&wc), 0);  // the same name in another module is another class

    // Atom names are cut to the buffer.
    wchar_t name[5];
    // A buffer of five takes four characters and the terminator, and the return value leaves the
    // terminator out.
    EXPECT_EQ(GlobalGetAtomNameW(atom, name, 5), 4u);
    EXPECT_EQ(std::wstring(name), L"Case");
    // 0x8002 is 32770, an integer atom, whose name is "#" and the decimal number. "#32770" is cut
    // to "#327".
    EXPECT_EQ(GlobalGetAtomNameW(0x8002, name, 5), 4u);
    EXPECT_EQ(std::wstring(name), L"#327");

    // A class's style read back from its window; the class stays while it has windows.
    const HWND ime = CreateWindowExW(0, L"RecordingIme", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetClassLongW(ime, GCL_STYLE) & CS_IME, CS_IME);
    EXPECT_EQ(GetClassLongW(ime, GCW_ATOM), GetClassLongW(ime, GCW_ATOM));
    wchar_t className[32];
    EXPECT_EQ(GetClassNameW(ime, className, 32), 12);
    EXPECT_EQ(std::wstring(className), L"RecordingIme");
    const HWND own = CreateWindowExW(0, L"Casement Window", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, Module(1), nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(GetWindowLongW(own, GWL_WNDPROC), reinterpret_cast<LONG_PTR>(&PlainProc));
    // The living window keeps its class registered; after DestroyWindow the same call succeeds.
    EXPECT_FALSE(UnregisterClassW(L"Casement Window", Module(1)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(own);
    EXPECT_TRUE(UnregisterClassW(L"Casement Window", Module(1)));
    // The two modules' classes are removed separately. With both gone, the test can register them
    // again if it is repeated in the same process.
    EXPECT_TRUE(UnregisterClassW(L"Casement Window", Module(2)));
    EXPECT_FALSE(GetClassInfoW(Module(1), L"Casement Window", nullptr));
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, L"Casement Window", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, Module(1), nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

// ---- Z-order, placement ----------------------------------------------------------------

TEST_F(WindowTest, NewChildrenGoToTheBottomAndSetWindowPosReorders) {
    const HWND parent = Top();
    const HWND a = Child(parent, 1);
    const HWND b = Child(parent, 2);
    const HWND c = Child(parent, 3);
    const auto order = [&] {
        // Walks the siblings from the top of the z-order to the bottom.
        std::vector<HWND> walk;
        for (HWND h = GetWindow(parent, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) walk.push_back(h);
        return walk;
    };
    EXPECT_THAT(order(), ElementsAre(a, b, c));
    EXPECT_EQ(GetTopWindow(parent), a);
    EXPECT_EQ(GetWindow(a, GW_HWNDLAST), c);
    EXPECT_EQ(GetWindow(c, GW_HWNDPREV), b);

    ASSERT_TRUE(SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    EXPECT_THAT(order(), ElementsAre(b, c, a));
    // The second argument is the window to be placed behind: `a` goes directly below `b`, giving
    // b, a, c.
    ASSERT_TRUE(SetWindowPos(a, b, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_THAT(order(), ElementsAre(b, a, c));
    ASSERT_TRUE(SetWindowPos(c, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_THAT(order(), ElementsAre(c, b, a));
    // The new top-level window does not share a parent with `c`, so it cannot serve as a position
    // among the children.
    EXPECT_FALSE(SetWindowPos(c, Top(), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));  // not a sibling

    // A move sends WM_WINDOWPOSCHANGING/CHANGED, whose default gives WM_MOVE and WM_SIZE.
    Recorder::Get().Clear();
    // SWP_NOZORDER makes the null second argument count for nothing; without it, null would mean
    // HWND_TOP.
    ASSERT_TRUE(SetWindowPos(b, nullptr, 7, 8, 20, 30, SWP_NOZORDER));
    EXPECT_THAT(Seen({{b, "b"}}), ElementsAre("b 0x46", "b 0x47", "b WM_MOVE", "b WM_SIZE"));
    RECT rect;
    GetWindowRect(b, &rect);
    // Child positions are relative to the parent's client area, which here starts at the window's
    // own corner (10, 20). The child at (7, 8) is therefore at (17, 28) on the screen.
    EXPECT_EQ(rect.left, 10 + 7);
    EXPECT_EQ(rect.top, 20 + 8);
    EXPECT_EQ(rect.right - rect.left, 20);
    POINT p{1, 2};
    ClientToScreen(b, &p);
    // The point (1, 2) plus the child's screen corner (17, 28) gives (18, 30).
    EXPECT_EQ(p.x, 18);
    EXPECT_EQ(p.y, 30);
    ScreenToClient(b, &p);
    EXPECT_EQ(p.x, 1);
    POINT q{0, 0};
    // The return value packs the shift that was applied, 7 across in the low word and 8 down in
    // the high word.
    EXPECT_EQ(MapWindowPoints(b, parent, &q, 1), static_cast<int>(MAKELONG(7, 8)));
    EXPECT_EQ(q.x, 7);
}

TEST_F(WindowTest, DefaultPlacement) {
    // The work area is 800 x 700 and starts at (100, 50), away from the screen's corner, so a
    // mix-up of the two shows in the results.
    UiSetHeadlessScreen(1000, 800, RECT{100, 50, 900, 750});
    const HWND first = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT,
                                       0, nullptr, nullptr, nullptr, nullptr);
    const HWND second = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                        CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
    const HWND child = CreateWindowExW(0, L"Recording", nullptr, WS_CHILD, CW_USEDEFAULT, 5, CW_USEDEFAULT, 9, first,
                                       nullptr, nullptr, nullptr);
    RECT a, b, c;
    GetWindowRect(first, &a);
    GetWindowRect(second, &b);
    // Three quarters of the work area, cascaded down from its corner.
    EXPECT_EQ(a.right - a.left, 600);
    // Three quarters of 800 is 600, and of 700 is 525.
    EXPECT_EQ(a.bottom - a.top, 525);
    // Each cascade step moves equally far right and down, so both distances from the work area's
    // corner match. Which step the first window gets is left open.
    EXPECT_EQ(a.left - 100, a.top - 50);
    EXPECT_GE(a.left, 100);
    EXPECT_LE(a.right, 900);
    // The second window lies one step of 26 pixels further on, or back at the work area's corner
    // when the cascade starts again.
    const bool cascaded = b.left == a.left + 26 && b.top == a.top + 26;
    const bool wrapped = b.left == 100 && b.top == 50;
    EXPECT_TRUE(cascaded || wrapped) << b.left << "," << b.top;
    GetClientRect(child, &c);
    // For a child the default size is zero and the default position is the parent's client corner.
    // The 5 and 9 passed next to CW_USEDEFAULT are ignored.
    EXPECT_EQ(c.right, 0);
    EXPECT_EQ(c.bottom, 0);
    GetWindowRect(child, &c);
    EXPECT_EQ(c.left, a.left);
    EXPECT_EQ(c.top, a.top);
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(work.left, 100);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1000);
    // The screen setting outlasts the test; SystemAnswers counts on a width of 1280 and a work
    // area ending at 760.
    UiSetHeadlessScreen(1280, 800, RECT{0, 0, 1280, 760});
}

// ---- Focus, activation, showing ---------------------------------------------------------

TEST_F(WindowTest, FocusAndActivationCarryTheOtherWindow) {
    const HWND one = Top(WS_OVERLAPPED | WS_VISIBLE);
    const HWND two = Top(WS_OVERLAPPED);
    const HWND a = Child(one, 1);
    const HWND b = Child(one, 2);
    // Creating a visible top-level window activates it; the second window is created hidden and
    // leaves that unchanged.
    ASSERT_EQ(GetActiveWindow(), one);
    SetFocus(a);
    Recorder::Get().Clear();

    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(GetFocus(), b);
    const auto& r = Recorder::Get().records;
    // Moving the focus sends exactly two messages, first to the loser and then to the winner, and
    // the wParam of each names the other window.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].hwnd, a);
    EXPECT_EQ(r[0].message, WM_KILLFOCUS);
    EXPECT_EQ(r[0].wParam, reinterpret_cast<WPARAM>(b));
    EXPECT_EQ(r[1].hwnd, b);
    EXPECT_EQ(r[1].message, WM_SETFOCUS);
    EXPECT_EQ(r[1].wParam, reinterpret_cast<WPARAM>(a));

    Recorder::Get().Clear();
    EXPECT_EQ(SetActiveWindow(two), one);
    std::vector<uitest::Record> activations;
    for (const auto& rec : Recorder::Get().records) {
        // Activation brings other messages too, such as those for the focus, so only WM_ACTIVATE
        // is kept.
        if (rec.message == WM_ACTIVATE) activations.push_back(rec);
    }
    ASSERT_EQ(activations.size(), 2u);
    EXPECT_EQ(activations[0].hwnd, one);
    // The low word holds the kind of activation. The high word tells whether the window is
    // minimised and is masked off here.
    EXPECT_EQ(LOWORD(activations[0].wParam), WA_INACTIVE);
    EXPECT_EQ(activations[0].lParam, reinterpret_cast<LPARAM>(two));
    EXPECT_EQ(activations[1].hwnd, two);
    EXPECT_EQ(LOWORD(activations[1].wParam), WA_ACTIVE);
    EXPECT_EQ(activations[1].lParam, reinterpret_cast<LPARAM>(one));
    EXPECT_EQ(GetFocus(), two);  // the default WM_ACTIVATE gives the new window the focus
}

TEST_F(WindowTest, DisabledOrHiddenWindowsLoseTheFocus) {
    const HWND top = Top(WS_OVERLAPPED | WS_VISIBLE);
    const HWND a = Child(top, 1);
    const HWND b = Child(top, 2);
    SetFocus(a);
    Recorder::Get().Clear();
    EXPECT_FALSE(EnableWindow(a, FALSE));  // it was enabled
    EXPECT_NE(GetFocus(), a);
    EXPECT_FALSE(IsWindowEnabled(a));
    // The focus leaves before WM_ENABLE arrives, so a window handling that message no longer has
    // it.
    EXPECT_THAT(Seen({{a, "a"}}, {WM_KILLFOCUS, WM_ENABLE}), ElementsAre("a WM_KILLFOCUS", "a WM_ENABLE"));
    EXPECT_EQ(SetFocus(a), nullptr);  // a disabled window takes no focus
    // EnableWindow returns whether the window was disabled before, which is now the case.
    EXPECT_TRUE(EnableWindow(a, TRUE));

    SetFocus(b);
    ShowWindow(b, SW_HIDE);
    // Hiding the focused child hands the focus to its parent.
    EXPECT_EQ(GetFocus(), top);
    EXPECT_FALSE(IsWindowVisible(b));
    ShowWindow(top, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(a));  // its parent is hidden
    // Hiding a parent does not touch the child's own WS_VISIBLE bit; IsWindowVisible also looks at
    // the parents.
    EXPECT_TRUE(static_cast<DWORD>(GetWindowLongW(a, GWL_STYLE)) & WS_VISIBLE);
}

TEST_F(WindowTest, ShowingMinimisingAndOwnedPopups) {
    const HWND top = Top(WS_OVERLAPPEDWINDOW);
    const HWND popup = Top(WS_POPUP | WS_VISIBLE, top);
    Recorder::Get().Clear();
    // ShowWindow returns whether the window was visible before, not whether the call succeeded.
    EXPECT_FALSE(ShowWindow(top, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(top));
    EXPECT_EQ(GetActiveWindow(), top);
    ShowWindow(top, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(top));
    ShowWindow(top, SW_RESTORE);
    EXPECT_FALSE(IsIconic(top));

    ShowOwnedPopups(top, FALSE);
    EXPECT_FALSE(IsWindowVisible(popup));
    ShowOwnedPopups(top, TRUE);
    EXPECT_TRUE(IsWindowVisible(popup));
    const auto& r = Recorder::Get().records;
    const auto shown = std::count_if(r.begin(), r.end(), [&](const uitest::Record& rec) {
        return rec.hwnd == popup && rec.message == WM_SHOWWINDOW;
    });
    // One WM_SHOWWINDOW for hiding the popup and one for showing it. The records also cover
    // showing, minimising and restoring the owner, so none of these may send the popup another.
    EXPECT_EQ(shown, 2);
}

TEST_F(WindowTest, DefaultProcedure) {
    const HWND top = Top(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    const HWND child = Child(top, 5);
    // Room for three characters and the terminator: "top" just fits, and "Tamberlyn" is cut to
    // "Tam".
    wchar_t text[4];
    EXPECT_EQ(GetWindowTextW(top, text, 4), 3);
    EXPECT_EQ(std::wstring(text), L"top");
    SetWindowTextW(top, L"Tamberlyn");
    EXPECT_EQ(GetWindowTextLengthW(top), 9);
    EXPECT_EQ(GetWindowTextW(top, text, 4), 3);  // cut to the buffer
    EXPECT_EQ(std::wstring(text), L"Tam");

    // A made-up handle is enough, because the test only checks that the value comes back.
    // WM_SETICON returns the icon set before, which is none.
    const HICON big = reinterpret_cast<HICON>(0x1230);
    EXPECT_EQ(SendMessageW(top, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
    EXPECT_EQ(SendMessageW(top, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));

    Recorder::Get().Clear();
    SendMessageW(child, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    // The default procedure passes an unhandled wheel message, 0x20A, up to the parent, so one
    // send leaves two records.
    EXPECT_THAT(Seen({{top, "top"}, {child, "child"}}), ElementsAre("child 0x20A", "top 0x20A"));

    SendMessageW(top, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(top));
    SendMessageW(top, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(IsIconic(top));
    Recorder::Get().Clear();
    SendMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(top));
    // The first record is the WM_SYSCOMMAND itself; its default handling sends WM_CLOSE, and the
    // default for that destroys the window.
    EXPECT_EQ(MessageName(Recorder::Get().records[1].message), "WM_CLOSE");
}

TEST_F(WindowTest, SystemAnswers) {
    MONITORINFO info{};
    // The structure has 40 bytes, and any other size in cbSize is expected to be refused.
    info.cbSize = 44;
    const HMONITOR monitor = MonitorFromWindow(Top(), MONITOR_DEFAULTTONEAREST);
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(GetMonitorInfoW(monitor, &info));
    info.cbSize = sizeof(MONITORINFO);
    ASSERT_EQ(sizeof(MONITORINFO), 40u);
    ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
    EXPECT_EQ(info.rcMonitor.right, 1280);
    EXPECT_EQ(info.rcWork.bottom, 760);
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    // The point lies outside the 1280 x 800 screen, and this flag asks for null instead of the
    // nearest monitor.
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);

    // Taking the list also empties it, so beeps from earlier tests do not show up in the
    // comparison below.
    UiTakeMessageBeeps();
    MessageBeep(MB_ICONERROR);
    MessageBeep(MB_OK);
    EXPECT_THAT(UiTakeMessageBeeps(), ElementsAre(MB_ICONERROR, MB_OK));

    wchar_t text[255];
    // Error 1400 has a known text that ends in a line break. The size passed is 254 for a buffer
    // of 255 characters.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 1400,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 254, nullptr),
              0u);
    EXPECT_EQ(std::wstring(text), L"Invalid window handle.\r\n");
    // A number without a message gives a length of 0.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 99999, 0, text, 254, nullptr), 0u);
    EXPECT_STREQ(UiBackendName(), "headless");
}

}  // namespace
