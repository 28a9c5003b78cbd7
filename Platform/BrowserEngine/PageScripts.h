#pragma once
// The scripts the engine installs in every new document of a page, and the
// random names of the bindings they report through.
//
// Each script captures its binding (a global function Chromium adds) and
// deletes the global name before the page's own scripts run, so a page can
// neither call nor see it; the names are random so a page can't guess them
// either. What a script reports is outside input to the engine.
//
// Threads: any; nothing is shared.

#include <string>

#include <nlohmann/json.hpp>

namespace qvbrowser {

// The page's own script, reporting through `binding`: title and cursor
// changes and the drop-down list of the main frame, focus changes of
// every frame.
std::string PageScript(const std::string& binding);

// One extension's script, reporting through `binding`: `code` with each
// `native function NAME();` replaced by a stub that runs `checks[NAME]`
// (a function's source, when there is one) and posts the call.
std::string ExtensionScript(const std::string& binding, const std::string& code, const nlohmann::json& checks);

// `prefix` and 16 random hexadecimal digits.
std::string RandomName(const char* prefix);

}  // namespace qvbrowser
