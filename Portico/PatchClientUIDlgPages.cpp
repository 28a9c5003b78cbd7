// The launcher dialog's side of its pages: page commands, load failures and
// the fallback pages they walk Gatehouse through, new windows, and the
// pages' language reload.
#include "Portico/PatchClientUIDlg.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "Platform/WinCompat/shell/ShellApi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

bool Contains(const std::wstring& text, const wchar_t* word) { return text.find(word) != std::wstring::npos; }

// The part after the first `separator`, or the whole text without one.
std::wstring After(const std::wstring& text, wchar_t separator) {
    const size_t at = text.find(separator);
    return at == std::wstring::npos ? text : text.substr(at + 1);
}

bool HasPrefixNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Wide to narrow as wcstombs_s does under Windows' "C" locale: each unit up
// to 255 becomes the byte of that value, a text holding any other becomes
// empty, and the text ends at its first NUL.
std::string NarrowAsCLocale(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t unit : text) {
        if (unit == L'\0') break;
        if (static_cast<uint32_t>(unit) > 0xFF) return {};
        narrow += static_cast<char>(static_cast<unsigned char>(unit));
    }
    return narrow;
}

}  // namespace

void CPatchClientUIDlg::OnPageCommand(const std::wstring& text) {
    if (Contains(text, L"LoginComplete") || Contains(text, L"RegistrationStarted")) {
        // "@<user>,<password>": the fields' handlers enable Login once both
        // hold a text.
        const std::wstring account = After(text, L'@');
        const size_t comma = account.find(L',');
        m_userNameField.SetText(comma == std::wstring::npos ? account : account.substr(0, comma));
        m_passwordField.SetText(comma == std::wstring::npos ? account : account.substr(comma + 1));
        return;
    }
    if (Contains(text, L"RegistrationComplete")) {
        ::EnableWindow(m_loginButton, TRUE);
        OnLoginButton();
        return;
    }
    std::wstring command;
    if (Contains(text, L"SetLanguage")) {
        const std::wstring language = After(text, L',');
        command = language.empty() ? L"ChangeLocale" : L"ChangeLocale|" + language;
    } else if (Contains(text, L"AllowLogin")) {
        const std::wstring value = After(text, L',');
        command = L"AllowLogin|" + (value.empty() ? std::wstring(L"1") : value);
    } else {
        if (Contains(text, L"TextfieldFocus")) {
            LogToLauncher("Status", "Textfield in browser is now in focus, show keyboard if necessary");
        }
        return;
    }
    SendLauncherCommand(NarrowAsCLocale(command).c_str());
}

void CPatchClientUIDlg::OnNavigationFailed(const std::string& url, const std::string& statusText) {
    LogToLauncher("Status", "The navigation to web page %s has failed with status \"%s\"", url.c_str(),
                  statusText.c_str());
    if (!m_retryDone) {
        m_retryDone = true;
        SendLauncherCommand("BrowseRetry");
    } else if (!m_fallbackDone) {
        m_fallbackDone = true;
        SendLauncherCommand("BrowseFallBack");
    } else if (!m_staticPageDone) {
        SendLauncherCommand("BrowseStatic");
        m_staticPageDone = true;
    } else if (!m_staticErrorDone) {
        // Gatehouse shows its error page only once it is ready; until then
        // the step comes again at the next failure.
        m_staticErrorDone = SendLauncherCommand("BrowseStaticError") != 0;
    } else if (url.find("firewall") == std::string::npos) {
        SendLauncherCommand("BrowseFirewall");
    }
}

void CPatchClientUIDlg::OnNewWindow(const std::string& url) {
    // A page chooses this address: only web and mail addresses may reach
    // the shell, never a file, a script or a scheme some program claims.
    if (!HasPrefixNoCase(url, "http://") && !HasPrefixNoCase(url, "https://") && !HasPrefixNoCase(url, "mailto:")) {
        LogToLauncher("Error", "A page asked to open %s in a new window; only web and mail addresses are opened",
                      url.c_str());
        return;
    }
    ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
}

void CPatchClientUIDlg::ReloadBrowserLocale(const std::string& a, const std::string& b, const std::string& c,
                                            const std::string& d) {
    // An empty text has no occurrence to replace.
    std::string url = m_currentUrl;
    const size_t inA = a.empty() ? std::string::npos : url.find(a);
    const size_t inC = c.empty() ? std::string::npos : url.find(c);
    if (inA != std::string::npos) {
        url.replace(inA, a.size(), b);
    } else if (inC != std::string::npos) {
        url.replace(inC, c.size(), d);
    }
    GotoPage(url, /*force=*/true);
}
