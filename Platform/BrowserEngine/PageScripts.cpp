#include "Platform/BrowserEngine/PageScripts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>

#include "Platform/BrowserEngine/RenderSide.h"
#include "Platform/BrowserEngine/SelectPopup.h"

namespace qvbrowser {

using Json = nlohmann::json;

// Headless Chromium keeps a target's title at what it was when the page
// committed, and reports no cursor, so the page reports both itself: a
// start-up script in every document of the main frame calls a binding with
// "t" and the title whenever document.title changes, and with "c" and the
// computed cursor under the mouse whenever that changes. It takes the
// binding's global name away before the page runs. Every frame reports
// focus changes with "f", "m" or "s" (main frame or not) and "1" (an
// editable element has the focus), "0" (another element) or "n" (none).
std::string PageScript(const std::string& binding) {
    return "(() => {\n"
           "  'use strict';\n"
           "  const send = window['" + binding + "'];\n"
           "  try { delete window['" + binding + "']; } catch (e) {}\n"
           "  if (typeof send !== 'function') return;\n"
           "  const frame = window.top === window ? 'm' : 's';\n"
           "  const textTypes = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];\n"
           "  const editable = (e) => e instanceof Element && (e.isContentEditable || e.tagName === 'TEXTAREA' ||\n"
           "    (e.tagName === 'INPUT' && textTypes.includes(e.type) && !e.readOnly && !e.disabled));\n"
           "  document.addEventListener('focusin', (e) => send('f' + frame + (editable(e.target) ? '1' : '0')), true);\n"
           "  document.addEventListener('focusout', (e) => { if (!e.relatedTarget) send('f' + frame + 'n'); }, true);\n"
           "  if (window.top !== window) return;\n" +
           std::string(SelectPopupScript()) +
           "  let last = null;\n"
           "  const report = () => {\n"
           "    const title = document.title;\n"
           "    if (title === last || (last === null && title === '')) return;\n"
           "    last = title;\n"
           "    send('t' + title);\n"
           "  };\n"
           "  new MutationObserver(report).observe(document, {subtree: true, childList: true, characterData: true});\n"
           "  document.addEventListener('DOMContentLoaded', report);\n"
           "  let cursor = null;\n"
           "  document.addEventListener('mousemove', (e) => {\n"
           "    const now = e.target instanceof Element ? getComputedStyle(e.target).cursor : 'auto';\n"
           "    if (now === cursor) return;\n"
           "    cursor = now;\n"
           "    send('c' + now);\n"
           "  }, true);\n"
           "})();\n";
}

// An extension in every frame of a page: a block at the top level, so the
// extension's own `var`s are the page's globals while the stubs stay out of
// its reach. The prelude captures the binding and deletes its global name;
// each `native function NAME();` becomes a stub that runs the handler's
// check (its exception is the page's), encodes the arguments as tagged
// values and posts them, frame kind first ("m" main, "s" sub-frame).
std::string ExtensionScript(const std::string& binding, const std::string& code, const Json& checks) {
    std::string stubs;
    for (const std::string& name : NativeFunctionNames(code)) {
        const Json check = checks.is_object() && checks.contains(name) && checks[name].is_string() ? checks[name]
                                                                                                   : Json();
        stubs += "    " + Json(name).dump() + ": function () { return call(" + Json(name).dump() + ", " +
                 (check.is_string() ? check.get<std::string>() : std::string("null")) + ", arguments); },\n";
    }
    std::string body = code;
    static const std::regex declaration(R"(native\s+function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\(\s*\)\s*;)");
    body = std::regex_replace(body, declaration, "const $1 = qvNatives[\"$1\"];");
    return "{\n"
           "  const qvNatives = (() => {\n"
           "    const post = window['" + binding + "'];\n"
           "    try { delete window['" + binding + "']; } catch (e) {}\n"
           "    if (typeof post !== 'function') return {};\n"
           "    const frame = window.top === window ? 'm' : 's';\n"
           "    const encode = (v) => {\n"
           "      if (Array.isArray(v)) {\n"
           "        const out = ['a'];\n"
           "        for (let i = 0; i < v.length; i++) out.push(i in v ? encode(v[i]) : ['o']);\n"
           "        return out;\n"
           "      }\n"
           "      if (typeof v === 'string') return ['s', v];\n"
           "      if (typeof v === 'boolean') return ['b', v];\n"
           "      if (typeof v === 'number') {\n"
           "        if ((v | 0) === v && !Object.is(v, -0)) return ['i', v];\n"
           "        return ['d', Object.is(v, -0) ? '-0' : String(v)];\n"
           "      }\n"
           "      return ['o'];\n"
           "    };\n"
           "    const call = (name, check, args) => {\n"
           "      const list = Array.prototype.slice.call(args);\n"
           "      if (check) check(list);\n"
           "      post(frame + JSON.stringify({f: name, a: list.map(encode)}));\n"
           "    };\n"
           "    return {\n" + stubs + "    };\n"
           "  })();\n" + body + "\n}\n";
}

std::string RandomName(const char* prefix) {
    static std::atomic<uint64_t> counter{0};
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint64_t random = 0;
        if (::read(fd, &random, sizeof random) == static_cast<ssize_t>(sizeof random)) seed ^= random;
        ::close(fd);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(seed));
    return std::string(prefix) + text;
}

}  // namespace qvbrowser
