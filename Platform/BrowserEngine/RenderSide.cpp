/*
 * Runs the render sub-process: turns messages from the browser process into calls on the
 * application's render handler, and what the handler asks for into messages back. RunRenderSide
 * reads the socket, ChannelReader cuts the bytes into texts, and RenderSide::Handle passes each
 * text to the code for its kind, on the reading thread. Browsers are created when a message first
 * names them. Handler code finds its surroundings through two globals: g_current when it registers
 * extensions, g_currentContext when it serves a native call.
 */
#include "Platform/BrowserEngine/RenderSide.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "Platform/BrowserEngine/CefBrowser.h"
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";
// The side whose messages are being handled, not owned. RunRenderSide sets it before Start, Handle
// sets it for each message, and the destructor clears it if it still points to that side.
RenderSide* g_current = nullptr;

// A new one is made for each event and holds what the message told. Two objects can stand for the
// same frame, so they can't be compared by pointer.
class RenderFrame : public CefFrame {
public:
    RenderFrame(CefRefPtr<CefBrowser> browser, bool main, CefString url)
        : m_browser(std::move(browser)), m_main(main), m_url(std::move(url)) {}
    bool IsMain() const override { return m_main; }
    CefString GetName() const override { return CefString(); }
    // Empty for focus reports, native calls and GetMainFrame, which have no address to give; a
    // navigation's frame has the address it is going to.
    CefString GetURL() const override { return m_url; }
    void LoadURL(const CefString&) override {
        QV_LOG(LL_Warning, kCategory, "RenderFrame::LoadURL", "Navigation is not started from the render side.");
    }
    CefRefPtr<CefBrowser> GetBrowser() const override { return m_browser; }

private:
    CefRefPtr<CefBrowser> m_browser;
    bool m_main;
    CefString m_url;
};

class RenderContext : public CefV8Context {
public:
    RenderContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
        : m_browser(std::move(browser)), m_frame(std::move(frame)) {}
    CefRefPtr<CefBrowser> GetBrowser() override { return m_browser; }
    CefRefPtr<CefFrame> GetFrame() override { return m_frame; }

private:
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
};

// Call sets it around an extension handler's Execute and then puts the old value back; outside of
// that it is null.
CefRefPtr<CefV8Context> g_currentContext;

// Decoded lists hold no cycles and at most the payload's nesting.
CefRefPtr<CefV8Value> ToV8(const CefListValue& list) {
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(list.GetSize()));
    for (size_t i = 0; i < list.GetSize(); ++i) {
        CefRefPtr<CefV8Value> value;
        switch (list.GetType(i)) {
            case VTYPE_BOOL: value = CefV8Value::CreateBool(list.GetBool(i)); break;
            case VTYPE_INT: value = CefV8Value::CreateInt(list.GetInt(i)); break;
            case VTYPE_DOUBLE: value = CefV8Value::CreateDouble(list.GetDouble(i)); break;
            case VTYPE_STRING: value = CefV8Value::CreateString(list.GetString(i)); break;
            case VTYPE_LIST: value = ToV8(*list.GetList(i)); break;
            default: value = CefV8Value::CreateNull(); break;
        }
        array->SetValue(static_cast<int>(i), value);
    }
    return array;
}

// The contains test must come first: reading a missing key of a const json object with [] is
// undefined. Callers rely on this check before get<bool>(), which throws on another type.
bool IsBool(const nlohmann::json& message, const char* key) {
    return message.contains(key) && message[key].is_boolean();
}

}  // namespace

// A handler may keep its reference after the browser is gone, so Detach cuts the link to the side.
// From then on SendProcessMessage returns false instead of using a side that may no longer exist.
class RenderBrowser : public CefBrowser {
public:
    RenderBrowser(RenderSide* side, int id) : m_side(side), m_id(id) {}
    CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
    int GetIdentifier() const override { return m_id; }
    CefRefPtr<CefFrame> GetMainFrame() override { return new RenderFrame(this, true, CefString()); }
    bool IsLoading() const override { return false; }
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
        if (target != PID_BROWSER || !message || m_side == nullptr) return false;
        // Name and arguments travel as encoded strings; Message does the reverse for the other
        // direction. True means handed to the sender, not that it arrived.
        m_side->Send({{"t", "msg"},
                      {"b", m_id},
                      {"name", EncodeName(message->GetName())},
                      {"args", EncodeList(*message->GetArgumentList())}});
        return true;
    }
    void Detach() { m_side = nullptr; }

private:
    RenderSide* m_side;
    int m_id;
};

// Bytes may come cut anywhere. After "ab", then "c", a zero byte and "d", the second call delivers
// "abc" and m_pending keeps "d" for the next. Both size checks come before the append, so
// m_pending never grows past kMaxMessageBytes.
bool ChannelReader::Feed(std::string_view bytes, const std::function<void(std::string&&)>& onMessage) {
    // An overflow is final: the rest of the oversized message would otherwise be taken for the
    // start of a new one.
    if (m_overflow) return false;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\0');
        if (end == std::string_view::npos) {
            if (m_pending.size() + bytes.size() > kMaxMessageBytes) {
                m_overflow = true;
                m_pending.clear();
                return false;
            }
            m_pending.append(bytes);
            return true;
        }
        if (m_pending.size() + end > kMaxMessageBytes) {
            m_overflow = true;
            m_pending.clear();
            return false;
        }
        m_pending.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        onMessage(std::exchange(m_pending, std::string()));
    }
    return true;
}

std::vector<std::string> NativeFunctionNames(const std::string& code) {
    // Matches declarations with empty parentheses only: "native function go();" gives "go",
    // "native function go(a);" gives nothing. A name declared twice is listed twice.
    static const std::regex declaration(R"(native\s+function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\(\s*\)\s*;)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1].str());
    }
    return names;
}

RenderSide::RenderSide(CefRefPtr<CefApp> application, Sender send)
    : m_application(std::move(application)), m_send(std::move(send)) {
    // Without an application or a handler m_handler stays null; callbacks are then skipped, but
    // the hello, ready and navigation answers still go out.
    if (m_application) m_handler = m_application->GetRenderProcessHandler();
}

RenderSide::~RenderSide() {
    for (auto& [id, browser] : m_browsers) {
        // The callback comes before Detach, so the handler can still send from it.
        if (m_handler) m_handler->OnBrowserDestroyed(browser);
        browser->Detach();
    }
    if (g_current == this) g_current = nullptr;
}

RenderSide* RenderSide::Current() { return g_current; }

void RenderSide::Send(const nlohmann::json& message) {
    m_send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RenderSide::Start(const std::string& processType) {
    // The application puts its switches into this command line, and the hello carries them to the
    // browser side, which waits for it. g_current must be set before Start, or
    // OnRenderThreadCreated could not register extensions.
    CefRefPtr<CefCommandLine> commandLine = new CefCommandLine;
    if (m_application) m_application->OnBeforeCommandLineProcessing(CefString(processType), commandLine);
    Send({{"t", "hello"}, {"switches", commandLine->GetArguments()}});
    if (m_handler) m_handler->OnRenderThreadCreated(CefListValue::Create());
}

bool RenderSide::RegisterExtension(const CefString& name, const CefString& code, CefRefPtr<CefV8Handler> handler) {
    if (name.empty() || code.empty()) return false;
    Extension extension{handler, NativeFunctionNames(code.ToString())};
    nlohmann::json checks = nlohmann::json::object();
    for (const std::string& function : extension.functions) {
        const CefString check = handler ? handler->GetPageCheck(CefString(function)) : CefString();
        if (!check.empty()) checks[function] = check.ToString();
    }
    // The id is the extension's index in m_extensions, 0 for the first and 1 for the second, so it
    // must be taken before the push_back raises the size. Call uses it to find the extension
    // again.
    Send({{"t", "ext"},
          {"id", m_extensions.size()},
          {"name", name.ToString()},
          {"code", code.ToString()},
          {"checks", std::move(checks)}});
    m_extensions.push_back(std::move(extension));
    return true;
}

void RenderSide::Handle(const std::string& text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("t") || !message["t"].is_string()) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Handle", "A malformed message from the browser side was dropped.");
        return;
    }
    RenderSide* previous = std::exchange(g_current, this);
    const std::string kind = message["t"];
    if (kind == "webkit") {
        // A repeated request doesn't initialize again but still gets its ready, which
        // InitializeWebKit counts.
        if (!m_webKitInitialized) {
            m_webKitInitialized = true;
            if (m_handler) m_handler->OnWebKitInitialized();
        }
        Send({{"t", "ready"}});  // the extensions registered are out
    } else if (kind == "gone") {
        if (message.contains("b") && message["b"].is_number_integer()) {
            const auto it = m_browsers.find(message["b"].get<int>());
            if (it != m_browsers.end()) {
                // Keeps the browser alive past the erase for the callback and Detach. An id that
                // isn't in the map is ignored here, whereas Browser would create it.
                CefRefPtr<RenderBrowser> browser = it->second;
                m_browsers.erase(it);
                if (m_handler) m_handler->OnBrowserDestroyed(browser);
                browser->Detach();
            }
        }
    } else if (kind == "nav") {
        Navigation(message);
    } else if (kind == "focus") {
        Focus(message);
    } else if (kind == "call") {
        Call(message);
    } else if (kind == "msg") {
        Message(message);
    } else {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Handle", "A message of unknown kind \"%s\" was dropped.",
               kind.c_str());
    }
    g_current = previous;
}

// Finds the browser a message names or creates it, so OnBrowserCreated runs before the event that
// named it first. The first focus report with b 7 creates browser 7, the next reuses it, and after
// a "gone" the number makes a new one. Null means the id is missing or no integer.
CefRefPtr<RenderBrowser> RenderSide::Browser(const nlohmann::json& message) {
    if (!message.contains("b") || !message["b"].is_number_integer()) return nullptr;
    const int id = message["b"].get<int>();
    auto it = m_browsers.find(id);
    if (it != m_browsers.end()) return it->second;
    CefRefPtr<RenderBrowser> browser = new RenderBrowser(this, id);
    m_browsers.emplace(id, browser);
    if (m_handler) m_handler->OnBrowserCreated(browser);
    return browser;
}

void RenderSide::Navigation(const nlohmann::json& message) {
    const CefRefPtr<RenderBrowser> browser = Browser(message);
    // A dropped question gets no answer; AskNavigation then lets the navigation go on when its
    // bound has passed.
    if (!browser || !message.contains("id") || !message["id"].is_number_integer() || !message.contains("url") ||
        !message["url"].is_string() || !IsBool(message, "main") || !IsBool(message, "redirect")) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Navigation", "A malformed navigation was dropped.");
        return;
    }
    const CefString url(message["url"].get<std::string>());
    CefRefPtr<CefRequest> request = new CefRequest;
    request->SetURL(url);
    request->SetMethod("GET");
    const bool main = message["main"].get<bool>();
    request->SetResourceType(main ? RT_MAIN_FRAME : RT_SUB_FRAME);
    bool cancel = false;
    if (m_handler) {
        cancel = m_handler->OnBeforeNavigation(browser, new RenderFrame(browser, main, url), request,
                                               NAVIGATION_OTHER, message["redirect"].get<bool>());
    }
    // Sent without a handler too, with cancel false, so the browser side doesn't wait out its
    // bound. The id goes back unchanged, since AskNavigation's slot is found by it.
    Send({{"t", "nav"}, {"id", message["id"]}, {"cancel", cancel}});
}

void RenderSide::Focus(const nlohmann::json& message) {
    const CefRefPtr<RenderBrowser> browser = Browser(message);
    if (!browser || !IsBool(message, "main") || !message.contains("editable") ||
        !(message["editable"].is_null() || message["editable"].is_boolean())) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Focus", "A malformed focus report was dropped.");
        return;
    }
    // A null editable reaches the handler as a null node; true or false gives a node made with
    // that value.
    CefRefPtr<CefDOMNode> node;
    if (message["editable"].is_boolean()) node = new CefDOMNode(message["editable"].get<bool>());
    if (m_handler) m_handler->OnFocusedNodeChanged(browser, new RenderFrame(browser, message["main"], CefString()), node);
}

void RenderSide::Call(const nlohmann::json& message) {
    const CefRefPtr<RenderBrowser> browser = Browser(message);
    // is_number_unsigned keeps out negative numbers, which would turn into huge indexes. With two
    // extensions, 0 and 1 pass and 2 is dropped.
    if (!browser || !IsBool(message, "main") || !message.contains("ext") || !message["ext"].is_number_unsigned() ||
        message["ext"].get<size_t>() >= m_extensions.size() || !message.contains("p") || !message["p"].is_string()) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Call", "A malformed native call was dropped.");
        return;
    }
    const Extension& extension = m_extensions[message["ext"].get<size_t>()];
    std::wstring name;
    CefRefPtr<CefListValue> arguments;
    if (!DecodeCall(message["p"].get_ref<const std::string&>(), &name, &arguments)) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Call",
               "A page's native call was dropped: its payload is malformed or over the limits.");
        return;
    }
    const std::string narrowName = CefString(name).ToString();
    if (std::find(extension.functions.begin(), extension.functions.end(), narrowName) == extension.functions.end()) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Call", "A call of an undeclared native function was dropped.");
        return;
    }
    CefRefPtr<CefV8Value> array = ToV8(*arguments);
    CefV8ValueList values;
    // The handler takes a list of values, so the outer array is taken apart again while inner
    // lists stay arrays: arguments 1 and [true] give two values, the second an array of length 1.
    for (int i = 0; i < array->GetArrayLength(); ++i) values.push_back(array->GetValue(i));
    CefRefPtr<CefV8Value> result;
    CefString exception;
    CefRefPtr<CefV8Context> previous = std::exchange(
        g_currentContext, new RenderContext(browser, new RenderFrame(browser, message["main"], CefString())));
    if (extension.handler) extension.handler->Execute(CefString(name), CefV8Value::CreateObject(), values, result, exception);
    g_currentContext = previous;
    // The page doesn't wait for the call, so nothing goes back to it: the exception is logged and
    // the result dropped.
    if (!exception.empty()) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Call", "The handler of %s raised \"%s\" after the page went on.",
               narrowName.c_str(), exception.ToString().c_str());
    }
}

void RenderSide::Message(const nlohmann::json& message) {
    const CefRefPtr<RenderBrowser> browser = Browser(message);
    CefRefPtr<CefProcessMessage> processMessage;
    CefString name;
    if (browser && message.contains("name") && message["name"].is_string() && message.contains("args") &&
        message["args"].is_string() && DecodeName(message["name"].get_ref<const std::string&>(), &name)) {
        processMessage = DecodeMessage(name, message["args"].get_ref<const std::string&>());
    }
    if (!processMessage) {
        QV_LOG(LL_Warning, kCategory, "RenderSide::Message", "A malformed process message was dropped.");
        return;
    }
    if (m_handler) m_handler->OnProcessMessageReceived(browser, PID_BROWSER, processMessage);
}

// Takes over fd and returns 0 however the loop ends. The inner block destroys side before the
// descriptor closes, because its destructor runs handler callbacks that may still send.
int RunRenderSide(int fd, CefRefPtr<CefApp> application, const std::string& processType) {
    {
        RenderSide side(std::move(application), [fd](const std::string& message) {
            std::string bytes = message;
            bytes.push_back('\0');
            size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;  // the browser side has gone; reading ends the loop
                sent += static_cast<size_t>(n);
            }
        });
        g_current = &side;
        side.Start(processType);
        ChannelReader reader;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!reader.Feed(std::string_view(buffer, static_cast<size_t>(n)),
                             [&side](std::string&& message) { side.Handle(message); })) {
                QV_LOG(LL_Error, kCategory, "RunRenderSide", "The channel sent too much without an end; closing it.");
                break;
            }
        }
    }
    ::close(fd);
    return 0;
}

}  // namespace qvbrowser

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() { return qvbrowser::g_currentContext; }

bool CefRegisterExtension(const CefString& extensionName, const CefString& code, CefRefPtr<CefV8Handler> handler) {
    qvbrowser::RenderSide* side = qvbrowser::RenderSide::Current();
    return side != nullptr && side->RegisterExtension(extensionName, code, std::move(handler));
}

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* /*windowsSandboxInfo*/) {
    std::string processType;
    bool found = false;
    // The last --type= wins. "--type=renderer" gives "renderer", as the prefix is 7 characters
    // long.
    for (int i = 1; i < args.argc && args.argv != nullptr; ++i) {
        const std::string_view argument = args.argv[i] != nullptr ? args.argv[i] : "";
        if (argument.rfind("--type=", 0) == 0) {
            processType = std::string(argument.substr(7));
            found = true;
        }
    }
    // -1 tells the caller that this isn't a sub-process. Otherwise the call lasts until the
    // channel ends, and descriptor 3 must be the socket that RenderChannel::Start put there.
    if (!found) return -1;
    return qvbrowser::RunRenderSide(3, std::move(application), processType);
}
