#pragma once
// Courier's application object: the start-up (program folder, language,
// command line, revision), the settings the report dialog keeps between
// runs, and the texts by number.
//
// One instance per program (`theApp`), made before main. InitInstance runs
// the start-up, shows the report dialog modally and always answers FALSE,
// so Run ends the program with -1.
//
// Start-up, in order: the program's folder (QV_OS::GetProgramPath cut at its
// last '/', or the folder of the path a test sets) becomes the current
// folder; the common controls are registered; the language code is read
// from the game folder's "Lang.txt" (LanguageCodePath, read by
// LanguageCode::ReadFile: "en-US" when the file gives no code) and, unless
// the code is empty, "<code>/Courier.lang" is loaded; the command line gives
// the game folder, the revision and the crash flag; an empty revision is
// read from the game folder's "revision.dat".
//
// Settings live under HKEY_CURRENT_USER\software\QV\(null)\Settings (the
// application name is never set and is written "(null)" in the key path),
// or, without a registry key, in section [Settings] of the profile file.
//
// Threads: everything runs on the program's one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "DialogFramework/WinApp.h"
#include "Portico/LanguageTexts/LanguageTexts.h"

// What the start-up found.
struct CourierStartup {
    std::string programFolder;  // the current folder, without a trailing '/'
    std::string languageCode;   // from the game folder's "Lang.txt"
    bool languageLoaded = false;
    std::wstring gameFolder;  // ends with '/'
    std::wstring revision;
    bool crash = false;
};

namespace courier {

// The file that holds the player's language code, relative to the program
// folder: "Lang.txt" of the game folder. Gatehouse writes it there, two
// folders above its bank; so in a launcher bank (a folder named "BankA" or
// "BankB", in any case), where the crash filter starts Courier from, it is
// "../../Lang.txt", and everywhere else the folder above, "../Lang.txt".
std::string LanguageCodePath(const std::string& programFolder);

// The game folder, revision and crash flag from the program's arguments
// (without the program's name). None: the defaults (`programFolder` + "/",
// no revision, no crash). One: cut at its first blank into game folder and
// revision with the crash flag set; without a blank it is ignored. Two or
// more (the crash filter's form): the first whole as game folder, the rest
// joined by blanks as revision, the crash flag set. The revision loses the
// white space at its ends.
void ParseArguments(const std::vector<std::string>& arguments, const std::string& programFolder,
                    CourierStartup* startup);

// The revision in `folder` + "revision.dat": its first line (at most 254
// bytes, up to a zero byte), UTF-8 to wide, without white space at its ends.
// Empty when the file does not open.
std::wstring ReadRevisionFile(const std::wstring& folder);

}  // namespace courier

class CCourierApp : public Casement::CWinApp {
public:
    CCourierApp();
    ~CCourierApp() override;

    // The start-up, the report dialog run modally, then FALSE.
    BOOL InitInstance() override;

    // The program's arguments after its name; main hands them over.
    void SetArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    // The program's path used in place of the running program's (tests).
    void SetProgramPath(const std::string& path) { m_programPathOverride = path; }

    // The start-up without the dialog; false when it cannot go on (the
    // program folder cannot be entered).
    bool Startup();
    const CourierStartup& StartupResult() const { return m_startup; }

    // Writes (or, for a null value, deletes) a setting; a null name deletes
    // the whole "Settings" key. True on success.
    bool WriteSetting(LPCWSTR name, LPCWSTR value);
    // A setting's text; empty when it is missing or not a text.
    std::wstring ReadSetting(LPCWSTR name);

    // The language file's text of `id`, else the string table's (see
    // LanguageTexts.h); false with an empty text when neither has one.
    bool GetLocalizedString(UINT id, std::wstring& text) const;
    // A box with no owner, the text of `id`, the default caption and OK.
    int ShowMessageById(UINT id) const;

    LanguageTexts::TextTable& Texts() { return m_texts; }

private:
    std::string ProgramPath() const;

    std::vector<std::string> m_arguments;
    std::string m_programPathOverride;
    CourierStartup m_startup;
    LanguageTexts::TextTable m_texts;
};

extern CCourierApp theApp;
