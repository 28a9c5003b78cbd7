#pragma once
// What Courier's tests share: a program folder of their own (the current
// folder while a test runs, the registry beside it), the report dialog run
// modally with a step while it shows, and the message boxes it opens, read
// and answered with OK.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Courier/CourierApp.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Testing/Support/TempDir.h"

namespace couriertest {

// The texts of the message boxes seen, and whether Send was enabled while
// each showed.
struct Box {
    std::wstring caption;
    std::wstring text;
    bool sendEnabled = false;
};

class CourierFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The program folder (without a trailing '/'); the current folder after
    // Startup.
    std::string ProgramFolder() const { return m_dir.File("bin"); }
    // Writes a file below the temporary folder, making its folders.
    std::string Write(const std::string& name, const std::string& contents);
    // Puts the shipped English language file beside the program.
    void InstallEnglishTexts();
    // Runs the start-up with these arguments; false when it failed.
    bool Start(std::vector<std::string> arguments = {});

    // Runs a report dialog of the start-up's values modally; `whileShown`
    // runs once it shows. Returns DoModal's result.
    INT_PTR RunDialog(const std::function<void(HWND)>& whileShown);
    // Runs the whole application (start-up with these arguments, the dialog,
    // its end) as the program's entry does; `whileShown` runs once the
    // dialog shows. Returns Run's result.
    int RunApplication(std::vector<std::string> arguments, const std::function<void(HWND)>& whileShown);
    // Sets a dialog's field.
    static void SetField(HWND dialog, int id, const std::wstring& text);
    static std::wstring Field(HWND dialog, int id);
    // Presses Send and returns when its handler has.
    static void PressSend(HWND dialog);

    std::vector<Box> m_boxes;
    qvtest::TempDir m_dir;

private:
    // Runs `body` with `whileShown` armed for the dialog it shows, then
    // collects the boxes seen.
    template <typename Body>
    auto WhileShown(const std::function<void(HWND)>& whileShown, Body body);

    std::string m_previousFolder;
    UiMessageBoxObserver m_previousObserver = nullptr;
};

// The boxes seen since the last call.
std::vector<Box>& SeenBoxes();

// The texts a window was given with WM_SETTEXT after Record(window).
class TextRecorder {
public:
    explicit TextRecorder(HWND window);
    ~TextRecorder();
    const std::vector<std::wstring>& Texts() const;

private:
    HWND m_window;
};

// The fields of a multipart report body by name (the file part's value is
// its header line's file name).
std::map<std::string, std::string> ReportFields(const std::string& contentType, const std::string& body);

}  // namespace couriertest
