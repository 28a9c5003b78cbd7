/*
 * Checks how the launcher keeps the user name in the registry between one start and the next. The
 * dialog tests prepare the stored value, run the window to its end, and compare what it showed and
 * what it left behind; the later tests call the reading and writing functions directly. Each test
 * makes its rig before it touches the registry, because the rig supplies the folder the registry
 * lives in. Sizes, types and a registry that refuses writing are covered at both levels.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DialogFramework/RegKey.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"
#include "Portico/UserNameRegistry.h"
#include "Portico/tests/LauncherDialogRig.h"
#include "Portico/tests/RegistryProbe.h"

namespace {

using portico_test::LauncherDialogRig;
using Dlg = CPatchClientUIDlg;

constexpr char kUserKey[] = "Software\\Quorvane\\Tamberlyn";
// Code 2 is the Windows result for something not found, which is what a first start meets. The
// lines are compared whole, so their wording has to match exactly.
const std::string kNotFoundLine = "Log|Error|Error in trying to access the user name registry. Code: 0x2";
const std::string kNotCreatedLine =
    "Log|Error|User name registry entry could not be created.The user may not be having administrative privileges";

HWND ItemOf(Dlg& dialog, int id) { return ::GetDlgItem(dialog.GetHwnd(), id); }

// Asks the field object for what was typed. A plain window text would also give the placeholder,
// which a start with an empty stored name shows, and that must not pass for a name.
std::wstring Typed(Dlg& dialog, int id) {
    std::wstring text;
    dynamic_cast<EditWithOverlay*>(Casement::CWnd::FromHandle(ItemOf(dialog, id)))->GetText(text);
    return text;
}

bool Checked(Dlg& dialog) {
    return ::SendMessageW(ItemOf(dialog, Dlg::kRememberCheck), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// What the dialog makes of the registry at its start, and what it leaves
// there when it ends.
TEST(LauncherDialogRegistryTest, TheRememberedUserNameFromStartToEnd) {
    // The longest name that fits: 249 characters and the closing zero make 250, while 250
    // characters and the zero make 251 and are refused.
    const std::string name249(249, 'n');
    struct Row {
        const char* what;
        std::function<void(LauncherDialogRig&)> before;  // runs before the dialog is made
        std::vector<std::string> logged;                 // log commands of the start
        std::wstring userName;                           // typed text of the field
        bool checked;
        int focus;
        std::function<void(Dlg&)> change;  // what the player does before the end
        const char* stored;                // "UserName" afterwards (without its zero), or null: no key
    };
    // std::string("alice", 6) takes the zero of the literal along, whereas plain "alice" writes
    // five bytes without it. A value that cannot be read leaves the field empty and the box
    // unchecked without a log line, and the end then stores an empty name over it.
    const Row rows[] = {
        {"first start without the key",
         [](LauncherDialogRig&) {},
         {kNotFoundLine},
         L"",
         false,
         Dlg::kRememberCheck,
         nullptr,
         ""},
        {"a stored name",
         [](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, std::string("alice", 6)); },
         {},
         L"alice",
         true,
         Dlg::kPasswordField,
         nullptr,
         "alice"},
        {"249 characters fit",
         [&](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, name249 + '\0'); },
         {},
         std::wstring(249, L'n'),
         true,
         Dlg::kPasswordField,
         nullptr,
         name249.c_str()},
        {"250 characters do not",
         [&](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, name249 + "n" + '\0'); },
         {},
         L"",
         false,
         Dlg::kRememberCheck,
         nullptr,
         ""},
        {"a value of another type",
         [](LauncherDialogRig&) { portico_test::WriteUserNameNumber(kUserKey, 7); },
         {},
         L"",
         false,
         Dlg::kRememberCheck,
         nullptr,
         ""},
        {"a text without its zero",
         [](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, "alice"); },
         {},
         L"",
         false,
         Dlg::kRememberCheck,
         nullptr,
         ""},
        {"a hive that cannot be written",
         [](LauncherDialogRig& rig) {
             // Puts a plain file where a folder would be needed. No folder can be made beneath a
             // file, whatever rights the user running the test has.
             rig.registry.Write("file", "");
             ::setenv("QV_REGISTRY_DIR", rig.registry.File("file/registry").c_str(), 1);
         },
         {kNotFoundLine, kNotCreatedLine},
         L"",
         false,
         Dlg::kRememberCheck,
         nullptr,
         nullptr},
        {"the checked name is saved at the end",
         [](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, std::string("alice", 6)); },
         {},
         L"alice",
         true,
         Dlg::kPasswordField,
         [](Dlg& d) { ::SetWindowTextW(ItemOf(d, Dlg::kUserNameField), L"bob"); },
         "bob"},
        {"an unchecked box saves an empty name",
         [](LauncherDialogRig&) { portico_test::WriteUserNameBytes(kUserKey, std::string("alice", 6)); },
         {},
         L"alice",
         true,
         Dlg::kPasswordField,
         [](Dlg& d) { LauncherDialogRig::Click(ItemOf(d, Dlg::kRememberCheck)); },
         ""},
        {"the label checks the box and a typed name is saved",
         [](LauncherDialogRig&) {},
         {kNotFoundLine},
         L"",
         false,
         Dlg::kRememberCheck,
         [](Dlg& d) {
             ::SetWindowTextW(ItemOf(d, Dlg::kUserNameField), L"carol");
             // The box starts unchecked, so one click on its label has to check it. Without that
             // the end would store an empty name instead of "carol".
             LauncherDialogRig::Click(ItemOf(d, Dlg::kRememberLabel));
         },
         "carol"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new rig for each row, so no row sees the value the row before it stored.
        LauncherDialogRig rig;
        row.before(rig);
        std::unique_ptr<Dlg> dialog(new Dlg("", 0, true, kUserKey, "", "", false));
        std::vector<std::string> logged;
        std::wstring userName;
        bool checked = false;
        HWND focus = nullptr, expectedFocus = nullptr;
        // Everything is noted before the row's change alters it. The empty second step gives
        // clicks and typing one more round before the dialog ends and stores the name.
        ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
                                          for (const std::string& c : rig.TakeCommands())
                                              if (c.rfind("Log|", 0) == 0) logged.push_back(c);
                                          userName = Typed(d, Dlg::kUserNameField);
                                          checked = Checked(d);
                                          focus = ::GetFocus();
                                          // Looked up while the window exists; once the dialog has
                                          // ended there is no item to find by its number.
                                          expectedFocus = ItemOf(d, row.focus);
                                          if (row.change) row.change(d);
                                      },
                                      [](Dlg&) {}}));
        EXPECT_EQ(logged, row.logged);
        EXPECT_EQ(userName, row.userName);
        EXPECT_EQ(checked, row.checked);
        EXPECT_EQ(focus, expectedFocus);
        // Starts at -1, so a read that leaves the result alone cannot pass for success.
        int32_t result = -1;
        const std::string stored = portico_test::ReadUserNameBytes(kUserKey, &result);
        if (row.stored) {
            EXPECT_EQ(result, 0);
            // The stored bytes include the closing zero: "bob" is four bytes and an empty name is
            // one.
            EXPECT_EQ(stored, std::string(row.stored) + '\0');
        } else {
            EXPECT_FALSE(portico_test::KeyExists(kUserKey));
        }
    }
}

// The registry key decides whether a start counts as the first. The first dialog finds none, shows
// empty fields and makes the key; the second finds it and shows the placeholder.
TEST(LauncherDialogRegistryTest, AFirstStartKeepsTheTemplateTexts) {
    LauncherDialogRig rig;
    std::unique_ptr<Dlg> dialog(new Dlg("", 0, true, kUserKey, "", "", false));
    ASSERT_TRUE(rig.Run(*dialog, {[&](Dlg& d) {
        // No placeholders: the template's fields, the password field in its
        // password mode all the same.
        EXPECT_EQ(LauncherDialogRig::TextOf(ItemOf(d, Dlg::kUserNameField)), L"");
        auto* password = dynamic_cast<EditWithOverlay*>(Casement::CWnd::FromHandle(ItemOf(d, Dlg::kPasswordField)));
        EXPECT_TRUE(password->IsPasswordMode());
        EXPECT_EQ(password->GetOverlayText(), L"");
    }}));
    // The next start finds the key it made.
    std::unique_ptr<Dlg> again(new Dlg("", 0, true, kUserKey, "", "", false));
    ASSERT_TRUE(rig.Run(*again, {[&](Dlg& d) {
        EXPECT_EQ(LauncherDialogRig::TextOf(ItemOf(d, Dlg::kUserNameField)), L"Username...");
        auto* password = dynamic_cast<EditWithOverlay*>(Casement::CWnd::FromHandle(ItemOf(d, Dlg::kPasswordField)));
        EXPECT_TRUE(password->IsPasswordMode());
    }}));
    // Nothing was taken in between, so the list holds both runs. The line for the key not found
    // stands in the first run alone, between its two commands.
    EXPECT_EQ(rig.commands,
              (std::vector<std::string>{"PreInitDialog", kNotFoundLine, "InitDialog", "PreInitDialog", "InitDialog"}));
}

TEST(UserNameRegistryTest, ReadsWhatFitsAndRefusesOtherValues) {
    LauncherDialogRig rig;  // the registry folder
    struct Row {
        const char* what;
        std::function<void()> write;
        LONG result;
        std::wstring text;
    };
    // All rows share one registry, so each write replaces the value of the row before; the first
    // also makes the key. Result 234 is the Windows code for more data than the buffer takes.
    const Row rows[] = {
        {"a text", [] { SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", L"J\u00FCrgen"); }, 0, L"J\u00FCrgen"},
        {"an empty text", [] { SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", L""); }, 0, L""},
        {"249 characters", [] { SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", std::wstring(249, L'x')); }, 0,
         std::wstring(249, L'x')},
        {"250 characters", [] { SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", std::wstring(250, L'x')); }, 234,
         L""},
        {"a number", [] { portico_test::WriteUserNameNumber(kUserKey, 7); }, kUserNameInvalidData, L""},
        {"no zero", [] { portico_test::WriteUserNameBytes(kUserKey, "abc"); }, kUserNameInvalidData, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.write();
        Casement::CRegKey key;
        ASSERT_EQ(OpenUserNameKey(key, L"Software\\Quorvane\\Tamberlyn"), 0);
        wchar_t buffer[kUserNameCharacters] = {};
        // Passed by address as the room in characters, so it is set anew for each row instead of
        // carrying over a changed count.
        DWORD characters = kUserNameCharacters;
        EXPECT_EQ(QueryUserNameValue(buffer, &characters, key), row.result);
        // The buffer is compared after a successful read alone; after a refusal the result code is
        // all that is tested.
        if (row.result == 0) {
            EXPECT_EQ(std::wstring(buffer), row.text);
        }
    }
    Casement::CRegKey missing;
    // Opening does not make the key: it answers 2, not found, and the key object stays empty.
    EXPECT_EQ(OpenUserNameKey(missing, L"Software\\Nobody"), 2);
    EXPECT_EQ(missing.GetKey(), nullptr);
}

// Both the key's name and the text are written wide and read back as UTF-8. The ü takes the two
// bytes C3 BC, so the six letters of the name make seven bytes, and eight with the closing zero.
TEST(UserNameRegistryTest, AKeyNameBeyondAsciiWrittenWideReadsNarrowAsUtf8) {
    LauncherDialogRig rig;
    ASSERT_EQ(SetUserNameValue(L"Software\\Qu\u00FCrvane", L"J\u00FCrgen"), 0);
    int32_t result = -1;
    EXPECT_EQ(portico_test::ReadUserNameBytes("Software\\Qu\xC3\xBCrvane", &result), std::string("J\xC3\xBCrgen", 8));
    EXPECT_EQ(result, 0);
}

TEST(UserNameRegistryTest, AHiveThatCannotBeWrittenRefusesTheKeyWithFive) {
    LauncherDialogRig rig;
    rig.registry.Write("file", "");
    ::setenv("QV_REGISTRY_DIR", rig.registry.File("file/registry").c_str(), 1);
    Casement::CRegKey key;
    // 5 is the Windows code for access denied. Storing a value gives the same code, and the key
    // object must stay empty after the refusal.
    EXPECT_EQ(CreateUserNameKey(key, L"Software\\Quorvane\\Tamberlyn"), 5);
    EXPECT_EQ(SetUserNameValue(L"Software\\Quorvane\\Tamberlyn", L"x"), 5);
    EXPECT_EQ(key.GetKey(), nullptr);
}

}  // namespace
