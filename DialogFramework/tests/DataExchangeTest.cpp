// Data exchange: member wrappers bound to a dialog's controls, texts moved
// between members and edit fields.

#include "DialogFramework/Controls.h"
#include "DialogFramework/DataExchange.h"
#include "DialogFramework/Dialog.h"
#include "DialogFramework/WinApp.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Casement;

namespace {

constexpr UINT IDD_REPORT = 303;

// The buffer holds 511 characters and the terminator; longer text would be cut. The longest text
// the tests type has 300.
std::wstring TextOf(HWND hwnd)
{
    WCHAR buffer[512] = {};
    ::GetWindowTextW(hwnd, buffer, 512);
    return buffer;
}

// Controls 31 to 33 correspond to m_fields[0] to m_fields[2]. The dialog ends itself during
// initialisation, so DoModal returns without any user input, and a test does its checks through
// inInit while the windows exist.
class ReportDialog : public CDialog {
public:
    ReportDialog() : CDialog(IDD_REPORT) {}

    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Control(dx, 30, m_label);
        // Control 31 is both bound to a wrapper and, in the loop below, exchanged as text. The two
        // uses do not disturb each other.
        DDX_Control(dx, 31, m_email);
        DDX_Control(dx, 99, m_missing);  // no such control: passed over
        for (int i = 0; i < 3; ++i) DDX_Text(dx, 31 + i, m_fields[i]);
        // Copied out here because the exchange object belongs to the caller. After the loop the
        // last control handled is 31 + 2 = 33.
        lastId = dx->m_idLastControl;
        lastIsEdit = dx->m_bEditLastControl;
    }
    BOOL OnInitDialog() override
    {
        // The first exchange has already run at this point: the wrappers are bound and the fields
        // show the members' texts. The hook must run before EndDialog, as it works on the live
        // controls.
        if (inInit) inInit(*this);
        EndDialog(1);
        return TRUE;
    }

    CStatic m_label;
    CEdit m_email;
    CEdit m_missing;
    CString m_fields[3];
    int lastId = 0;
    BOOL lastIsEdit = FALSE;
    std::function<void(ReportDialog&)> inInit;
};

// The report form with its owner-drawn button, captured at its first idle
// message.
class PictureDialog : public ReportDialog {
public:
    static const MessageMap* GetThisMessageMap()
    {
        // The table is static because the map refers to it and is itself handed out by address.
        // Messages without an entry here go on to CDialog's map.
        static const MessageMapEntry entries[] = {
            Entry::Message<14, &PictureDialog::OnIdle>(UWM_IDLE),
            Entry::End(),
        };
        static const MessageMap map{&CDialog::GetThisMessageMap, entries};
        return &map;
    }
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    void DoDataExchange(CDataExchange* dx) override
    {
        // The base call binds the label and the fields, and the picture button is added to them.
        ReportDialog::DoDataExchange(dx);
        DDX_Control(dx, 34, m_button);
    }
    // This deliberately leaves out ReportDialog's version, which would end the dialog at once. The
    // message loop has to run until the idle message arrives.
    BOOL OnInitDialog() override
    {
        // The chain stops at the first bitmap that fails to load, so one failure is enough to
        // leave the flag false.
        loaded = m_button.m_bitmap.LoadBitmap(2001) && m_button.m_bitmapSel.LoadBitmap(2002) &&
                 m_button.m_bitmapFocus.LoadBitmap(2003) && m_button.m_bitmapDisabled.LoadBitmap(2004);
        return TRUE;
    }
    LRESULT OnIdle(WPARAM, LPARAM)
    {
        ::SendMessageW(m_button, BM_SETSTATE, TRUE, 0);
        ::UpdateWindow(*this);
        // The button has been put in its selected state and the pending painting forced out by
        // now. The picture must be taken before EndDialog closes the window.
        matched = uitest::MatchesGolden(*this, QV_DIALOGFRAMEWORK_GOLDEN_DIR, "report-dialog");
        EndDialog(1);
        return 0;
    }

    CBitmapButton m_button;
    bool loaded = false;
    ::testing::AssertionResult matched = ::testing::AssertionFailure() << "no idle message";
};

}  // namespace

TEST(DataExchangeTest, ControlsAreBoundAndFieldsPresetThenReadBack)
{
    // Together with the empty texts and the lone line break in the second row, this long text
    // checks that nothing is trimmed or cut on the way back into the members.
    const std::wstring longText(300, L'x');
    struct Row {
        const wchar_t* preset[3];
        const wchar_t* typed[3];
    };
    const Row rows[] = {
        {{L"player@example.com", L"Cannot log in", L"Line one\r\nLine two"}, {L"other@example.com", L"", L"é ü ß"}},
        {{L"", L"", L""}, {L"a", longText.c_str(), L"\r\n"}},
    };
    for (const Row& row : rows) {
        ReportDialog dialog;
        for (int i = 0; i < 3; ++i) dialog.m_fields[i] = row.preset[i];
        std::vector<std::wstring> shown;
        dialog.inInit = [&](ReportDialog& d) {
            // The shown texts are collected before new ones are typed over them, and are compared
            // only after the dialog has closed.
            for (int i = 0; i < 3; ++i) shown.push_back(TextOf(::GetDlgItem(d, 31 + i)));
            // The bound wrappers are the controls' own, not temporaries.
            EXPECT_EQ(d.m_label.GetHwnd(), ::GetDlgItem(d, 30));
            EXPECT_EQ(CWnd::FromHandle(::GetDlgItem(d, 31)), &d.m_email);
            EXPECT_EQ(d.m_missing.GetHwnd(), nullptr);
            // The missing control 99 leaves no trace here: the record names the last field that
            // was exchanged.
            EXPECT_EQ(d.lastId, 33);
            EXPECT_TRUE(d.lastIsEdit);
            for (int i = 0; i < 3; ++i) ::SetWindowTextW(::GetDlgItem(d, 31 + i), row.typed[i]);
            // TRUE moves the texts from the controls to the members. It must happen while the
            // windows exist, since the members are what remains to be checked after DoModal.
            EXPECT_TRUE(d.UpdateData(TRUE));
        };
        ASSERT_EQ(dialog.DoModal(), 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(shown.at(i), row.preset[i]) << i;
            EXPECT_EQ(dialog.m_fields[i].GetString(), row.typed[i]) << i;
        }
    }
}

TEST(DataExchangeTest, AControlIsBoundOnlyOnceAndTakesOverATemporary)
{
    CWnd parent;
    parent.CreateEx(0, L"Casement Window", L"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr);
    const HWND first = ::CreateWindowExW(0, L"Edit", L"", WS_CHILD, 0, 0, 50, 20, parent, reinterpret_cast<HMENU>(41),
                                         nullptr, nullptr);
    const HWND second = ::CreateWindowExW(0, L"Edit", L"", WS_CHILD, 0, 30, 50, 20, parent,
                                          reinterpret_cast<HMENU>(42), nullptr, nullptr);
    // No wrapper is bound to this control yet, so the lookup makes a temporary, which the binding
    // below has to displace.
    CWnd* temporary = CWnd::FromHandle(first);
    ASSERT_TRUE(temporary->IsTemporary());

    // The exchange object can be used without a dialog; a plain parent window is enough to look up
    // controls by id.
    CDataExchange dx(&parent, FALSE);
    CEdit edit;
    DDX_Control(&dx, 41, edit);
    EXPECT_EQ(edit.GetHwnd(), first);
    EXPECT_EQ(CWnd::FromHandle(first), &edit);  // the temporary no longer answers for it
    // The temporary loses its handle, so two wrappers never claim the same window.
    EXPECT_EQ(temporary->GetHwnd(), nullptr);
    EXPECT_EQ(dx.m_idLastControl, 41);

    // Already attached: left as it is, the record untouched.
    DDX_Control(&dx, 42, edit);
    EXPECT_EQ(edit.GetHwnd(), first);
    EXPECT_EQ(dx.m_idLastControl, 41);
    // This lookup gives control 42 a wrapper other than the edit, which shows that the second
    // binding did not reach it.
    EXPECT_NE(CWnd::FromHandle(second), &edit);
    GetApp()->CleanupTemps();
    parent.Destroy();
}

TEST(ClassIdTest, OnlyTheBracedFormWithHexDigitsIsAClassId)
{
    // The first three groups of the text are whole numbers. The last two are single bytes in
    // written order, so A96B becomes 0xA9, 0x6B.
    const CLSID expected{0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
    struct Row {
        const wchar_t* text;
        bool valid;
    };
    const Row rows[] = {
        {L"{8856F961-340A-11D0-A96B-00C04FD705A2}", true},
        {L"{8856f961-340a-11d0-a96b-00c04fd705a2}", true},   // lower case
        {L"8856F961-340A-11D0-A96B-00C04FD705A2", false},    // no braces
        {L"{8856F961-340A-11D0-A96B-00C04FD705A2", false},   // no closing brace
        {L"{8856F961-340A-11D0-A96B-00C04FD705A}", false},   // short
        {L"{8856F961-340A-11D0-A96B-00C04FD705A2}x", false}, // trailing text
        {L"{8856G961-340A-11D0-A96B-00C04FD705A2}", false},  // not hex
        {L"{8856F961-340A-11D0A96B-00C04FD705A2}", false},   // a dash missing
        {L"{8856F961+340A-11D0-A96B-00C04FD705A2}", false},
        {L"", false},
        {nullptr, false},
    };
    for (const Row& row : rows) {
        // The result starts out non-zero, so the check below can tell a cleared id from an
        // untouched one. Every refused text must leave it all zero.
        CLSID id{0xFFFFFFFF, 1, 1, {1}};
        const HRESULT result = CLSIDFromString(row.text, &id);
        EXPECT_EQ(result, row.valid ? S_OK : CO_E_CLASSSTRING) << (row.text ? row.text : L"(null)");
        EXPECT_EQ(id, row.valid ? expected : CLSID{}) << (row.text ? row.text : L"(null)");
    }
    // A missing result pointer is reported with its own code, even though the text is valid.
    EXPECT_EQ(CLSIDFromString(L"{8856F961-340A-11D0-A96B-00C04FD705A2}", nullptr), E_POINTER);
}

TEST(DataExchangeTest, TheReportFormWithItsFieldsAndSelectedBitmapButtonMatchesItsGolden)
{
    PictureDialog dialog;
    dialog.m_fields[0] = L"player@example.com";
    dialog.m_fields[1] = L"The patcher stops at 42 %";
    dialog.m_fields[2] = L"It happens after the login.\r\nEvery time.";
    // The match result starts as a failure, so a dialog that closed without handling an idle
    // message would fail the test as well.
    ASSERT_EQ(dialog.DoModal(), 1);
    EXPECT_TRUE(dialog.loaded);
    EXPECT_TRUE(dialog.matched);
}

TEST(DialogInitDataTest, RecordsAreReadWithinTheDataOnly)
{
    // A record is an 8-byte header followed by its data: the id at offset 0, the message at 2 and
    // the length at 4. The fields are copied with memcpy, which needs no alignment.
    auto record = [](WORD id, WORD message, const std::vector<BYTE>& data) {
        std::vector<BYTE> bytes(8);
        std::memcpy(bytes.data(), &id, 2);
        std::memcpy(bytes.data() + 2, &message, 2);
        const auto length = static_cast<DWORD>(data.size());
        std::memcpy(bytes.data() + 4, &length, 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    auto join = [](std::initializer_list<std::vector<BYTE>> parts) {
        std::vector<BYTE> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // A zero id ends the list.
    const std::vector<BYTE> end{0, 0};
    // A counted text of 2 characters, then 3 bytes of state.
    const std::vector<BYTE> withText{2, 0, 0, 0, 'a', 0, 'b', 0, 7, 8, 9};
    struct Row {
        const char* what;
        std::vector<BYTE> data;
        bool ok;
        // Records read before a failure stay in the list, so a row that fails can still expect
        // lengths.
        std::vector<DWORD> stateLengths;  // one per record read
    };
    // Only control records have a counted text taken off: message 0x401 keeps all 5 of its bytes.
    // A count of 9 would need 18 bytes of text where 2 follow, so all 6 bytes remain state. Data
    // that simply stops after a whole record is accepted, as is empty data.
    const std::vector<Row> rows = {
        {"one new control", join({record(100, 0x378, {}), end}), true, {0}},
        {"text then state", join({record(100, 0x376, withText), end}), true, {3}},
        {"three records, one not a control", join({record(100, 0x377, withText), record(7, 0x401, {1, 2, 3, 4, 5}),
                                                   record(101, 0x37B, {1, 2}), end}), true, {3, 5, 2}},
        {"a count longer than the data keeps the data as state",
         join({record(100, 0x376, {9, 0, 0, 0, 1, 2}), end}), true, {6}},
        {"records after the end are not read", join({end, record(100, 0x378, {})}), true, {}},
        {"the data's end without a zero id", record(100, 0x378, {}), true, {0}},
        {"empty data", {}, true, {}},
        {"a length past the data", [&] {
             auto cut = join({record(100, 0x378, {}), record(101, 0x376, withText)});
             // The second record still announces 11 bytes, but only 9 are left. Reading fails
             // there and the first record is kept.
             cut.resize(cut.size() - 2);
             return cut;
         }(), false, {0}},
        {"a cut header", join({record(100, 0x378, {}), std::vector<BYTE>{5, 0, 0x76}}), false, {0}},
        {"one odd byte", {5}, false, {}},
    };
    for (const Row& row : rows) {
        std::vector<DlgInitRecord> records;
        EXPECT_EQ(ReadDialogInitData(row.data.data(), row.data.size(), &records), row.ok) << row.what;
        std::vector<DWORD> lengths;
        for (const auto& r : records) lengths.push_back(r.stateLength);
        EXPECT_EQ(lengths, row.stateLengths) << row.what;
    }
    std::vector<DlgInitRecord> records;
    const auto data = join({record(100, 0x376, withText), end});
    ASSERT_TRUE(ReadDialogInitData(data.data(), data.size(), &records));
    EXPECT_EQ(records[0].id, 100);
    EXPECT_EQ(records[0].message, 0x376);
    // The state begins behind the counted text, so its first byte is 7 and not the count's 2.
    EXPECT_EQ(records[0].state[0], 7);
}

// ---- The control container ----------------------------------------------------------

namespace {

constexpr UINT IDD_PLAIN_WITH_DATA = 310;
constexpr UINT IDD_ONE_ACTIVEX = 311;
constexpr UINT IDD_FEWER_ITEMS = 312;
constexpr int kActiveXId = 40;

// Looks at itself once initialised, then ends with 1.
class ContainerDialog : public CDialog {
public:
    explicit ContainerDialog(UINT id) : CDialog(id) {}

    void DoDataExchange(CDataExchange* dx) override
    {
        // With the flag set, the dialog's own member is bound to the host window; otherwise the
        // host keeps the wrapper its site made.
        if (bindHost) DDX_Control(dx, kActiveXId, m_host);
    }
    BOOL OnInitDialog() override
    {
        // Stays false when the dialog fails before its initialisation, which is how the tests tell
        // a refused dialog from one that ran.
        initialised = true;
        // Walks the dialog's direct children and counts those of the framework's own window class.
        // The ordinary controls have system classes and are passed over.
        for (HWND child = ::GetWindow(*this, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
            WCHAR name[64] = {};
            ::GetClassNameW(child, name, 64);
            if (std::wstring(name) == L"Casement Window") ++hosts;
        }
        if (inInit) inInit(*this);
        EndDialog(1);
        return TRUE;
    }

    bool bindHost = false;
    bool initialised = false;
    int hosts = 0;
    CWnd m_host;
    std::function<void(ContainerDialog&)> inInit;
};

void Append(std::vector<BYTE>& bytes, const void* data, size_t size)
{
    const auto* p = static_cast<const BYTE*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// One initialisation-data record; `length` overrides the data's size.
std::vector<BYTE> Record(WORD id, WORD message, const std::vector<BYTE>& data, DWORD length = 0xFFFFFFFF)
{
    std::vector<BYTE> bytes;
    Append(bytes, &id, 2);
    Append(bytes, &message, 2);
    // The default length stands for the real size. Another value makes a record that lies: a
    // length of 8 with 2 data bytes runs 6 bytes past the end.
    const DWORD size = length == 0xFFFFFFFF ? static_cast<DWORD>(data.size()) : length;
    Append(bytes, &size, 4);
    Append(bytes, data.data(), data.size());
    return bytes;
}

std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts)
{
    std::vector<BYTE> bytes;
    for (const auto& part : parts) Append(bytes, part.data(), part.size());
    return bytes;
}

// The zero id that stops the reading of records.
const std::vector<BYTE> kEnd{0, 0};

}  // namespace

TEST(ContainerTest, ControlRecordsMakeHostWindowsOnlyForTheTemplatesActiveXItems)
{
    // A counted text of two characters, then three bytes of state.
    const std::vector<BYTE> stateAfterText{2, 0, 0, 0, 'a', 0, 'b', 0, 1, 2, 3};
    struct Row {
        const char* what;
        UINT dialog;
        std::vector<BYTE> data;  // in-memory data, or empty for the resource
        INT_PTR result;
        int hosts;
    };
    // Broken data, or more control records than ActiveX items, refuses the whole dialog with -1
    // and no host is seen. Records with other messages are accepted but make no host. A control
    // record behind the zero id is not counted, so it cannot cause the refusal for surplus
    // records. The last row has only 4 of the 8 header bytes: id 40 and message 0x378, without a
    // length.
    const Row rows[] = {
        {"no ActiveX item, with data", IDD_PLAIN_WITH_DATA, {}, 1, 0},
        {"one new-control record", IDD_ONE_ACTIVEX, {}, 1, 1},
        {"more control records than ActiveX items", IDD_FEWER_ITEMS, {}, -1, 0},
        {"state after a counted text", IDD_ONE_ACTIVEX, Join({Record(40, 0x376, stateAfterText), kEnd}), 1, 1},
        {"state as a storage", IDD_ONE_ACTIVEX, Join({Record(40, 0x377, {1, 2, 3, 4}), kEnd}), 1, 1},
        {"only other records", IDD_ONE_ACTIVEX, Join({Record(40, 0x401, {9}), Record(40, 0x200, {}), kEnd}), 1, 0},
        {"records after the zero id are not read", IDD_FEWER_ITEMS,
         Join({Record(40, 0x378, {}), kEnd, Record(42, 0x378, {})}), 1, 1},
        {"a record running past the data", IDD_ONE_ACTIVEX, Join({Record(40, 0x378, {1, 2}, 8)}), -1, 0},
        {"a header cut short", IDD_ONE_ACTIVEX, {40, 0, 0x78, 3}, -1, 0},
    };
    for (const Row& row : rows) {
        ContainerDialog dialog(row.dialog);
        // Data given here is used in place of the template's own resource, so one template can
        // serve several rows.
        if (!row.data.empty()) dialog.SetInitData(row.data.data(), row.data.size());
        EXPECT_EQ(dialog.DoModal(), row.result) << row.what;
        // The initialisation runs exactly when the dialog succeeds, since it is the dialog's own
        // handler that ends it with 1.
        EXPECT_EQ(dialog.initialised, row.result == 1) << row.what;
        EXPECT_EQ(dialog.hosts, row.hosts) << row.what;
    }
}

TEST(ContainerTest, TheHostWindowTakesTheItemsPlaceStaysEmptyAndFollowsItsSize)
{
    // The host window must behave the same whether its wrapper is the dialog's member or belongs
    // to the site; only the ownership differs.
    for (bool bindHost : {false, true}) {
        SCOPED_TRACE(bindHost ? "bound by data exchange" : "site's own wrapper");
        ContainerDialog dialog(IDD_ONE_ACTIVEX);
        dialog.bindHost = bindHost;
        // Set inside the hook. A failed ASSERT there leaves only the lambda, so the test uses this
        // afterwards to confirm that a site was found.
        CAXCtrl* seen = nullptr;
        dialog.inInit = [&](ContainerDialog& d) {
            const HWND host = ::GetDlgItem(d, kActiveXId);
            ASSERT_NE(host, nullptr);
            EXPECT_EQ(::GetWindow(host, GW_CHILD), nullptr);  // no control in it
            CWnd* wrapper = CWnd::FromHandle(host);
            // The site is reached through whichever wrapper the window has, so this lookup works
            // for both kinds of ownership.
            CAXCtrl* site = wrapper->GetCtrlSite();
            ASSERT_NE(site, nullptr);
            seen = site;
            EXPECT_EQ(site->GetControl(), nullptr);
            EXPECT_EQ(site->GetHost(), wrapper);
            EXPECT_EQ(site->GetContainerWindow(), host);
            EXPECT_EQ(site->GetParent(), &d);
            EXPECT_EQ(site->GetControlId(), static_cast<UINT>(kActiveXId));
            const CLSID none{};
            EXPECT_EQ(std::memcmp(&site->GetClassId(), &none, sizeof none), 0);  // cleared after creation
            EXPECT_EQ(site->GetState(), nullptr);
            if (bindHost) {
                EXPECT_EQ(wrapper, &d.m_host);
                // A wrapper that is the dialog's member lives as long as the dialog object, so the
                // site must not count it as its own.
                EXPECT_FALSE(site->OwnsHost());
            } else {
                EXPECT_EQ(d.m_host.GetHwnd(), nullptr);
                EXPECT_TRUE(site->OwnsHost());
            }

            // The item's rectangle in pixels, between the two ordinary items.
            RECT expected{10, 20, 110, 36};
            ::MapDialogRect(d, &expected);
            // GetWindowRect answers in screen coordinates. The mapping of both corners turns them
            // into the dialog's client coordinates, in which the expected rectangle and the site's
            // are given.
            RECT placed{};
            ::GetWindowRect(host, &placed);
            ::MapWindowPoints(nullptr, d, reinterpret_cast<POINT*>(&placed), 2);
            EXPECT_EQ(placed.left, expected.left);
            EXPECT_EQ(placed.top, expected.top);
            EXPECT_EQ(placed.right, expected.right);
            EXPECT_EQ(placed.bottom, expected.bottom);
            EXPECT_EQ(site->GetRect().right, expected.right);
            // The host also takes the item's place in the window order, between the OK button and
            // control 41. That order decides how the Tab key moves.
            EXPECT_EQ(::GetWindow(::GetDlgItem(d, IDOK), GW_HWNDNEXT), host);
            EXPECT_EQ(::GetWindow(host, GW_HWNDNEXT), ::GetDlgItem(d, 41));

            ::SetWindowPos(host, nullptr, 0, 0, 50, 12, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            // SWP_NOMOVE makes the call ignore its position of 0, 0. The site's rectangle must
            // keep its corner and take the new extent of 50 by 12, without being told separately.
            EXPECT_EQ(site->GetRect().left, expected.left);
            EXPECT_EQ(site->GetRect().top, expected.top);
            EXPECT_EQ(site->GetRect().right, expected.left + 50);
            EXPECT_EQ(site->GetRect().bottom, expected.top + 12);
        };
        ASSERT_EQ(dialog.DoModal(), 1);
        // Compared with null only, and not followed, because the site no longer exists once the
        // dialog has closed.
        EXPECT_NE(seen, nullptr);
        // The site ended with its window.
        EXPECT_EQ(dialog.m_host.GetCtrlSite(), nullptr);
        // In the bound run this shows that the member let go of the destroyed window; in the other
        // run the member never had one.
        EXPECT_EQ(dialog.m_host.GetHwnd(), nullptr);
    }
}
