// The application object, the creation hook and the main message loop.

#include "DialogFramework/String.h"
#include "DialogFramework/WinApp.h"
#include "DialogFramework/Wnd.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

// The test program's application object, as every module has one.
Casement::CWinApp g_testApp;

namespace {

using Casement::CWinApp;
using Casement::CWinException;
using Casement::CWnd;
using Casement::GetApp;

// Turns a small number into a handle, for looking up values that belong to no real window.
HWND Key(intptr_t value) { return reinterpret_cast<HWND>(value); }

// A wrapper that records the messages it sees and may fail a message.
class RecordingWnd : public CWnd {
public:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        seen.push_back(message);
        // Keeps the first handle that is not null; while GetHwnd gives null, the next message
        // tries again. The value shows that the wrapper was attached while messages were still
        // arriving.
        handleAtFirstMessage = handleAtFirstMessage ? handleAtFirstMessage : GetHwnd();
        // The message is recorded before the throw, so a failed one still appears in seen. The
        // default of zero is WM_NULL, which is not among the messages of a window's creation.
        if (message == throwOn) throw std::runtime_error("handler failed");
        return WndProcDefault(message, wParam, lParam);
    }
    std::vector<UINT> seen;
    HWND handleAtFirstMessage = nullptr;
    UINT throwOn = 0;
};

// Windows with this procedure have no wrapper of their own. Its address also serves to find the
// module that holds the test program.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Nothing here unregisters a class again, so the tests use different names. The atom returned can
// stand in for the name when a window is created.
ATOM RegisterPlainClass(LPCWSTR name, UINT style = 0)
{
    WNDCLASSW wc{};
    wc.style = style;
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = GetApp()->GetInstanceHandle();
    wc.lpszClassName = name;
    return RegisterClassW(&wc);
}

class FrameworkTest : public ::testing::Test {
protected:
    // The temporaries go first, then the windows, and last the queue is emptied so that no message
    // reaches the next test. By now the wrappers local to the test body are destroyed, and a
    // window may be gone too, hence the IsWindow check.
    void TearDown() override
    {
        GetApp()->CleanupTemps();
        for (HWND hwnd : m_windows)
            if (IsWindow(hwnd)) DestroyWindow(hwnd);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    HWND Track(HWND hwnd)
    {
        m_windows.push_back(hwnd);
        return hwnd;
    }

private:
    std::vector<HWND> m_windows;
};

// ---- Text strings from the string table ------------------------------------------------

TEST(CStringLoadTest, GrowsItsBufferUntilTheTextFits)
{
    struct Row {
        UINT id;
        BOOL loaded;
        size_t length;
    };
    // 300 units need the second buffer (1024); 255 fill the first one to its
    // last place, which also asks again.
    const Row rows[] = {{10, TRUE, 300}, {11, TRUE, 255}, {12, TRUE, 5}, {999, FALSE, 0}};
    for (const Row& row : rows) {
        Casement::CString text(L"previous");
        // An unknown id answers FALSE and also empties the string, so "previous" must not survive
        // in the row for 999.
        EXPECT_EQ(text.LoadString(row.id), row.loaded) << row.id;
        ASSERT_EQ(text.GetString().size(), row.length) << row.id;
        if (row.length >= 255) {
            const std::wstring alphabet = L"0123456789abcdefghijklmnopqrstuvwxyz";
            // The long texts repeat the 36 characters, so a piece lost or doubled when the buffer
            // grows shows up as a wrong character. The last unit of the 300 is number 299, and 299
            // % 36 = 11, which is 'b'.
            for (size_t i = 0; i < row.length; ++i) ASSERT_EQ(text.GetString()[i], alphabet[i % 36]) << row.id;
        }
    }
}

// ---- The application object -------------------------------------------------------------

TEST(WinAppTest, ConstructionLeavesNoTemporaryClassAndKnowsTheFrameworkProcedure)
{
    CWinApp* app = GetApp();
    ASSERT_EQ(app, &g_testApp);
    WNDCLASSW wc{};
    // g_testApp was constructed before the tests started, so a class registered during its
    // construction must be gone by now.
    EXPECT_FALSE(GetClassInfoW(app->GetInstanceHandle(), L"Casement Temporary Window Class", &wc));
    EXPECT_EQ(app->GetFrameworkWndProc(), &CWnd::StaticWindowProc);
}

TEST(WinAppTest, InstanceHandleIsTheBaseOfTheModuleHoldingTheFramework)
{
    // PlainProc is compiled into the test program, so the module found from its address is the
    // program itself.
    const HINSTANCE program = UiModuleOf(reinterpret_cast<const void*>(&PlainProc));
    EXPECT_EQ(GetApp()->GetInstanceHandle(), program);
    EXPECT_EQ(GetApp()->GetResourceHandle(), program);

    // The module brings an application object of its own, which the checks below tell apart from
    // the program's. RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void* module = dlopen(QV_DIALOGFRAMEWORK_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto moduleApp = reinterpret_cast<void* (*)()>(dlsym(module, "QvFrameworkModuleApp"));
    auto moduleInstance = reinterpret_cast<void* (*)()>(dlsym(module, "QvFrameworkModuleInstance"));
    ASSERT_TRUE(moduleApp && moduleInstance);
    EXPECT_NE(moduleApp(), static_cast<void*>(GetApp()));
    // The address of the function just looked up lies inside the loaded module, so it leads to the
    // base the module's own instance handle must equal.
    EXPECT_EQ(moduleInstance(), static_cast<void*>(UiModuleOf(reinterpret_cast<const void*>(moduleInstance))));
    EXPECT_NE(moduleInstance(), static_cast<void*>(program));
    dlclose(module);
}

TEST(WinAppTest, ThePseudoWindowsSitUnderTheirPlacementValues)
{
    // The keys are the Win32 placement values HWND_TOP, HWND_TOPMOST, HWND_NOTOPMOST and
    // HWND_BOTTOM. As HWND_TOP is zero, looking up a null handle gives wndTop and not a null
    // pointer.
    EXPECT_EQ(GetApp()->GetCWndFromMap(Key(0)), &CWnd::wndTop);
    EXPECT_EQ(GetApp()->GetCWndFromMap(Key(-1)), &CWnd::wndTopMost);
    EXPECT_EQ(GetApp()->GetCWndFromMap(Key(-2)), &CWnd::wndNoTopMost);
    EXPECT_EQ(GetApp()->GetCWndFromMap(Key(1)), &CWnd::wndBottom);
    EXPECT_EQ(CWnd::wndTopMost.GetHwnd(), Key(-1));
}

TEST(WinAppTest, ASecondObjectLeavesGetAppOnTheFirst)
{
    {
        CWinApp second;
        EXPECT_EQ(GetApp(), &g_testApp);
        // The objects keep separate data, and asking the same object twice on one thread gives the
        // same data, not a fresh block.
        EXPECT_NE(second.GetTlsData(), g_testApp.GetTlsData());
        EXPECT_EQ(second.GetTlsData(), second.GetTlsData());
    }
    EXPECT_EQ(GetApp(), &g_testApp);
}

TEST(WinAppTest, DestroyingTheObjectDestroysTheWindowsItStillWrapsButNotTemporaries)
{
    void* module = dlopen(QV_DIALOGFRAMEWORK_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto makeWindow = reinterpret_cast<HWND (*)(HWND)>(dlsym(module, "QvFrameworkModuleWindow"));
    ASSERT_NE(makeWindow, nullptr);
    RegisterPlainClass(L"PlainForModule");
    const HWND plain = CreateWindowExW(0, L"PlainForModule", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                       GetApp()->GetInstanceHandle(), nullptr);
    // The module makes a window with a wrapper of its own and is handed the plain one, which it
    // must hold through a temporary wrapper. The count of 1 below confirms that before the object
    // ends.
    const HWND wrapped = makeWindow(plain);
    ASSERT_TRUE(IsWindow(wrapped));
    auto temporaries = reinterpret_cast<size_t (*)()>(dlsym(module, "QvFrameworkModuleTemporaries"));
    ASSERT_EQ(temporaries(), 1u);
    auto end = reinterpret_cast<bool (*)()>(dlsym(module, "QvFrameworkModuleEnd"));
    ASSERT_NE(end, nullptr);
    // This has to run before dlclose, while the module's code is still loaded. It must take the
    // wrapped window with it and leave the plain one, whose procedure lives in the program.
    EXPECT_TRUE(end());
    dlclose(module);
    EXPECT_FALSE(IsWindow(wrapped));
    EXPECT_TRUE(IsWindow(plain));
    // This test does not use the fixture, so it destroys its window and empties the queue itself.
    DestroyWindow(plain);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// ---- The creation hook ------------------------------------------------------------------

TEST_F(FrameworkTest, EachCreateExInstallsAndRemovesItsHookAndTheWrapperSeesTheFirstMessages)
{
    RecordingWnd first, second;
    // The second pass shows that the hook is installed afresh for another creation, after the
    // first one removed it.
    for (RecordingWnd* wnd : {&first, &second}) {
        const HWND hwnd = wnd->CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr);
        Track(hwnd);
        // Both fields must be back to null once CreateEx returns. A hook left behind would act on
        // the next window made on this thread, and a pointer left behind could outlive its
        // wrapper.
        EXPECT_EQ(GetApp()->GetTlsData()->hCBTHook, nullptr);
        EXPECT_EQ(GetApp()->GetTlsData()->pWndCreate, nullptr);
        EXPECT_EQ(GetApp()->GetCWndFromMap(hwnd), wnd);
        ASSERT_FALSE(wnd->seen.empty());
        // WM_NCCREATE is sent while the window is still being created. The wrapper can see it only
        // because the hook attaches it beforehand; attaching it after the creation call returned
        // would miss WM_CREATE as well.
        EXPECT_EQ(wnd->seen.front(), WM_NCCREATE);
        EXPECT_EQ(wnd->handleAtFirstMessage, hwnd);
        EXPECT_NE(std::find(wnd->seen.begin(), wnd->seen.end(), WM_CREATE), wnd->seen.end());
    }
    EXPECT_NE(first.GetHwnd(), second.GetHwnd());
}

TEST_F(FrameworkTest, AFailedCreationLeavesNoHookAndThrowsWithTheLastError)
{
    struct Row {
        const char* what;
        DWORD style;
        UINT throwOn;
        DWORD error;
    };
    // In the first row the creation is refused outright, as WS_CHILD needs a parent. In the second
    // the window exists when its handler throws, so the wrapper was already attached and has to be
    // released again.
    const Row rows[] = {
        {"a child without a parent", WS_CHILD, 0, ERROR_TLW_WITH_WSCHILD},
        {"a handler throwing in WM_CREATE", WS_POPUP, WM_CREATE, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Row& row : rows) {
        RecordingWnd wnd;
        wnd.throwOn = row.throwOn;
        // The handler's std::runtime_error must not come through as such: the catch below takes
        // CWinException, and an exception that does not match it fails the test.
        try {
            wnd.CreateEx(0, L"Casement Window", L"", row.style, 0, 0, 20, 20, nullptr, nullptr);
            ADD_FAILURE() << row.what << ": no exception";
        } catch (const CWinException& e) {
            EXPECT_STREQ(e.GetText(), L"Failed to Create Window") << row.what;
            EXPECT_EQ(e.GetError(), row.error) << row.what;
            EXPECT_NE(e.GetErrorString()[0], L'\0') << row.what;
            // The narrow text is fixed; the cause is in GetText and the saved error code in
            // GetError.
            EXPECT_STREQ(e.what(), "CWinException thrown");
        }
        EXPECT_EQ(GetApp()->GetTlsData()->hCBTHook, nullptr) << row.what;
        EXPECT_EQ(GetApp()->GetTlsData()->pWndCreate, nullptr) << row.what;
        // For the throwing handler this shows that the wrapper lost its handle again, although it
        // had one during creation.
        EXPECT_EQ(wnd.GetHwnd(), nullptr) << row.what;
    }
}

TEST_F(FrameworkTest, ARefusedClassOrHookThrowsItsTextAndCreatesNothing)
{
    struct Row {
        const char* what;
        void (*refuse)();
        LPCWSTR className;
        const wchar_t* text;
    };
    const Row rows[] = {
        {"a refused class registration", &UiRefuseNextClassRegistration, L"Refused Class",
         L"Failed to register window class"},
        {"a refused creation hook", &UiRefuseNextCreationHook, L"Casement Window", L"Failed to Hook Window Create"},
    };
    for (const Row& row : rows) {
        RecordingWnd wnd;
        // Refuses the next call of its kind, so it must come directly before CreateEx; another
        // registration or hook in between would use it up.
        row.refuse();
        try {
            wnd.CreateEx(0, row.className, L"", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr);
            ADD_FAILURE() << row.what << ": no exception";
        } catch (const CWinException& e) {
            EXPECT_STREQ(e.GetText(), row.text) << row.what;
            EXPECT_EQ(e.GetError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << row.what;
        }
        EXPECT_EQ(GetApp()->GetTlsData()->hCBTHook, nullptr) << row.what;
        EXPECT_EQ(wnd.GetHwnd(), nullptr) << row.what;
        // No message arrived at all, so the failure came before a window could send one to this
        // wrapper.
        EXPECT_TRUE(wnd.seen.empty()) << row.what;
    }
    // The refusals were one call each: the next creation works.
    RecordingWnd wnd;
    // The class refused in the first row is registered by CreateEx itself this time, since nothing
    // here registers it beforehand.
    const HWND hwnd = wnd.CreateEx(0, L"Refused Class", L"", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr);
    Track(hwnd);
    EXPECT_NE(hwnd, nullptr);
}

// The hook removes itself at the first window created, whatever its class, but hands the wrapper
// over only if that window is no IME window. The name "ime" matches in any case and through its
// atom, the CS_IME style is enough under another name, and "imex" shows that the start of a name
// is not.
TEST_F(FrameworkTest, ImeWindowsDoNotTakeThePendingWrapperButRemoveTheHook)
{
    const ATOM imeAtom = RegisterPlainClass(L"ime");
    RegisterPlainClass(L"ImeStyled", CS_IME);
    RegisterPlainClass(L"imex");
    ASSERT_NE(imeAtom, 0);

    struct Row {
        LPCWSTR className;
        bool wrapped;
    };
    const Row rows[] = {{L"ime", false},         {L"IME", false}, {L"Ime", false}, {MAKEINTATOM(imeAtom), false},
                        {L"ImeStyled", false}, {L"imex", true}};
    for (const Row& row : rows) {
        // An atom is a number in pointer form and must not be read as text, so it gets a label for
        // the failure messages.
        const std::string name = IS_INTRESOURCE(row.className) ? "the atom of ime" : "class";
        RecordingWnd wnd;
        // Installs the hook without creating a window, so that the plain creation call below can
        // make one of any class.
        wnd.HookCreation();
        ASSERT_NE(GetApp()->GetTlsData()->hCBTHook, nullptr);
        const HWND hwnd = Track(CreateWindowExW(0, row.className, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                                GetApp()->GetInstanceHandle(), nullptr));
        ASSERT_NE(hwnd, nullptr) << name;
        EXPECT_EQ(GetApp()->GetTlsData()->hCBTHook, nullptr) << name;
        EXPECT_EQ(wnd.GetHwnd() == hwnd, row.wrapped) << name;
        EXPECT_EQ(GetApp()->GetCWndFromMap(hwnd) == &wnd, row.wrapped) << name;
        // An IME window does not take the wrapper, so the pointer may still be set, and wnd ends
        // with this pass. Without the reset a later creation could reach a destroyed object.
        GetApp()->GetTlsData()->pWndCreate = nullptr;
        // Destroyed here while its wrapper still exists; the windows without a wrapper wait for
        // TearDown, which skips handles that are gone.
        if (row.wrapped) DestroyWindow(hwnd);
    }
}

TEST_F(FrameworkTest, CreateWithoutRecordsUsesTheFrameworkClassStylesAndDefaultPlacement)
{
    CWnd top;
    const HWND topHandle = Track(top.Create());
    CWnd child;
    // Not tracked, because a child window is destroyed together with its parent.
    const HWND childHandle = child.Create(&top);

    WCHAR className[64] = {};
    GetClassNameW(topHandle, className, 64);
    EXPECT_STREQ(className, L"Casement Window");
    // The mask keeps the general style bits and drops the lower half, whose meaning depends on the
    // class. 0x10CF0000 is WS_VISIBLE with WS_OVERLAPPEDWINDOW; the child's 0x50000000 is WS_CHILD
    // with WS_VISIBLE.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(topHandle, GWL_STYLE)) & 0xFFFF0000u, 0x10CF0000u);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(childHandle, GWL_STYLE)) & 0xFFFF0000u, 0x50000000u);
    EXPECT_EQ(GetParent(childHandle), topHandle);
    // CW_USEDEFAULT: three quarters of the 1280x760 work area.
    RECT rect{};
    GetWindowRect(topHandle, &rect);
    EXPECT_EQ(rect.right - rect.left, 960);
    EXPECT_EQ(rect.bottom - rect.top, 570);
}

// ---- The main message loop --------------------------------------------------------------

class LoopApp : public CWinApp {
public:
    // With answer 1, the counts 0, 1 and 2 return at once to ask for more idle time. Count 3 posts
    // WM_USER, and handling that message starts the count at 0 again. The next time round posts
    // the quit message and ends the loop.
    BOOL OnIdle(LONG count) override
    {
        counts.push_back(count);
        if (answer == 1 && count < 3) return 1;
        // Something must come, or the loop would wait for ever.
        if (!posted) {
            posted = true;
            PostMessageW(target, WM_USER, 0, 0);
        } else {
            PostQuitMessage(0x12345);
        }
        return answer;
    }
    BOOL answer = 0;
    bool posted = false;
    HWND target = nullptr;
    std::vector<LONG> counts;
};

TEST_F(FrameworkTest, MessageLoopAsksForIdleTimeAsOnIdleAnswers)
{
    RegisterPlainClass(L"PlainForLoop");
    const HWND target = Track(CreateWindowExW(0, L"PlainForLoop", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                              GetApp()->GetInstanceHandle(), nullptr));
    struct Row {
        BOOL answer;
        std::vector<LONG> counts;
    };
    // With 0 the loop asks once, waits for a message and asks again from 0. The row for 2 shows
    // that an answer other than 1 does not ask for more idle time, even though it is not zero.
    const Row rows[] = {
        {0, {0, 0}},
        {1, {0, 1, 2, 3, 0, 1, 2, 3}},
        {2, {0, 0}},
    };
    for (const Row& row : rows) {
        LoopApp loop;
        loop.answer = row.answer;
        loop.target = target;
        // The exit code keeps the low 16 bits: 0x12345 & 0xFFFF = 0x2345.
        EXPECT_EQ(loop.MessageLoop(), 0x2345) << row.answer;
        EXPECT_EQ(loop.counts, row.counts) << row.answer;
    }
}

class KeyWnd : public CWnd {
public:
    BOOL PreTranslateMessage(MSG* msg) override
    {
        asked.push_back(msg->message);
        // Claims any message it is asked about, so a TRUE from the application object shows that
        // this window was reached.
        return TRUE;
    }
    std::vector<UINT> asked;
};

TEST_F(FrameworkTest, PreTranslateMessageLooksOnlyAtInputAndClimbsToAWrappedParent)
{
    KeyWnd parent;
    parent.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr);
    Track(parent.GetHwnd());
    RegisterPlainClass(L"PlainChild");
    // The child has no wrapper, so the application object has to climb to the parent to find one.
    // It is destroyed along with the parent.
    const HWND child = CreateWindowExW(0, L"PlainChild", L"", WS_CHILD, 0, 0, 10, 10, parent.GetHwnd(), nullptr,
                                       GetApp()->GetInstanceHandle(), nullptr);
    struct Row {
        UINT message;
        BOOL answer;
        size_t asked;
    };
    const Row rows[] = {{WM_TIMER, FALSE, 0}, {WM_PAINT, FALSE, 0}, {WM_KEYDOWN, TRUE, 1}, {WM_LBUTTONDOWN, TRUE, 1}};
    for (const Row& row : rows) {
        parent.asked.clear();
        // The message is built by hand and not posted, so nothing but PreTranslateMessage sees it.
        MSG msg{child, row.message, 0, 0, 0, {}};
        EXPECT_EQ(GetApp()->PreTranslateMessage(&msg), row.answer) << row.message;
        EXPECT_EQ(parent.asked.size(), row.asked) << row.message;
        EXPECT_EQ(GetApp()->GetCWndFromMap(child), nullptr) << "no temporary is made";
    }
}

}  // namespace
