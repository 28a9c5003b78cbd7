#pragma once
// Portico's application object: the framework's application with the table
// of the launcher window's texts.
//
// One instance per module, made when the module is loaded (`theApp`). The
// text table is filled only by LoadLanguageFile and never cleared while the
// module is loaded, so a second language keeps the first one's texts for the
// ids it lacks; a lookup tries the table, then the module's string table.
//
// Threads: the thread that drives the launcher window loads and looks up;
// nothing here is locked.

#include <string>

#include "DialogFramework/WinApp.h"
#include "Portico/LanguageTexts/LanguageTexts.h"

class CPatchClientUIRsrcApp : public Casement::CWinApp {
public:
    CPatchClientUIRsrcApp();
    ~CPatchClientUIRsrcApp() override;

    // Registers the common control classes; always TRUE.
    BOOL InitInstance() override;
    // The exit code the message loop stored; forgets the main window.
    int ExitInstance() override;

    // Merges <folder>\<fileName>.lang into the table (see LanguageTexts.h).
    void LoadLanguageFile(const char* fileName, const char* folder);
    static void DecodeEscapes(std::wstring& text);
    // True with the table's text, else the string table's result (false and
    // an empty text when it has none, or an empty one).
    bool GetLocalizedString(UINT id, std::wstring& text) const;
    // A box with no owner, the text of `id` (empty when there is none), the
    // system's caption and an OK button; returns its answer.
    int ShowMessageById(UINT id) const;

    const LanguageTexts::TextTable& Texts() const { return m_texts; }

private:
    LanguageTexts::TextTable m_texts;
};

extern CPatchClientUIRsrcApp theApp;

// True when theApp's InitInstance, run as the module was loaded, succeeded;
// otherwise the module's exported functions return at once.
bool PorticoModuleReady();
