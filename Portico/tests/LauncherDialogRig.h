#pragma once
// The launcher dialog run as Gatehouse runs it: modally, with a callback
// object that records every command but "Tick" and answers the ones a test
// chooses. Each step of a test runs at an idle moment of the dialog's loop
// (on "Tick", once everything the step before caused has been handled);
// after the last step the dialog ends. The registry lives in a temporary
// folder for the rig's life.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIDlg.h"
#include "Testing/Support/TempDir.h"

namespace portico_test {

class LauncherDialogRig {
public:
    using Step = std::function<void(CPatchClientUIDlg&)>;

    LauncherDialogRig() {
        ::setenv("QV_REGISTRY_DIR", registry.Path().c_str(), 1);
        m_delegate.userData = this;
        m_delegate.function = &LauncherDialogRig::OnCommand;
        SetLauncherCallback(&m_delegate);
    }
    ~LauncherDialogRig() {
        SetLauncherCallback(nullptr);
        ::unsetenv("QV_REGISTRY_DIR");
    }
    LauncherDialogRig(const LauncherDialogRig&) = delete;
    LauncherDialogRig& operator=(const LauncherDialogRig&) = delete;

    // Runs the dialog through `steps`; true when every step ran (false when
    // the dialog ended on its own first).
    bool Run(CPatchClientUIDlg& dialog, std::vector<Step> steps) {
        m_dialog = &dialog;
        m_steps = std::move(steps);
        m_next = 0;
        dialog.DoModal();
        m_dialog = nullptr;
        // What the dialog left behind (a quit message, cleanups of its
        // temporaries) goes before the next run.
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            if (msg.message != WM_QUIT) ::DispatchMessageW(&msg);
        return m_next > m_steps.size();
    }

    // The commands since the last call.
    std::vector<std::string> TakeCommands() {
        std::vector<std::string> taken;
        taken.swap(commands);
        return taken;
    }

    // A step that waits: it runs again at each idle moment until `done`
    // holds (the test fails after 30 s and the dialog ends).
    Step Until(std::function<bool(CPatchClientUIDlg&)> done) {
        return [this, done,
                deadline = std::optional<std::chrono::steady_clock::time_point>()](CPatchClientUIDlg& dialog) mutable {
            if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (done(dialog)) return;
            if (std::chrono::steady_clock::now() > *deadline) {
                ADD_FAILURE() << "a waiting step timed out";
                m_next = m_steps.size();
                return;
            }
            --m_next;
        };
    }

    // Clicks the middle of a control with the left button, as a person does.
    static void Click(HWND control) {
        RECT rect = {};
        ::GetWindowRect(control, &rect);
        const int x = (rect.left + rect.right) / 2;
        const int y = (rect.top + rect.bottom) / 2;
        UiInjectMouseMove(x, y);
        UiInjectButton(UiButton::Left, true, x, y);
        UiInjectButton(UiButton::Left, false, x, y);
    }
    static void PressKey(UINT key) {
        UiInjectKey(key, true);
        UiInjectKey(key, false);
    }
    static std::wstring TextOf(HWND hwnd) {
        wchar_t text[512] = {};
        ::GetWindowTextW(hwnd, text, 512);
        return text;
    }

    qvtest::TempDir registry;
    // Every command but "Tick", in order.
    std::vector<std::string> commands;
    // The result byte for a command text; 0 for any other.
    std::map<std::string, uint8_t> answers;
    // Runs on every "Tick" before the next step (Gatehouse's engine pass).
    std::function<void()> onTick;

private:
    static void OnCommand(void* self, ExeParams* params) {
        auto* rig = static_cast<LauncherDialogRig*>(self);
        const std::string command = params->command;
        if (command != "Tick") {
            rig->commands.push_back(command);
            const auto answer = rig->answers.find(command);
            params->result = answer == rig->answers.end() ? 0 : answer->second;
            return;
        }
        if (rig->onTick) rig->onTick();
        if (!rig->m_dialog || rig->m_next > rig->m_steps.size()) return;
        const size_t step = rig->m_next++;
        if (step < rig->m_steps.size())
            rig->m_steps[step](*rig->m_dialog);
        else
            rig->m_dialog->EndDialog(IDOK);
    }

    Delegate<ExeParams&> m_delegate;
    CPatchClientUIDlg* m_dialog = nullptr;
    std::vector<Step> m_steps;
    size_t m_next = 0;
};

}  // namespace portico_test
