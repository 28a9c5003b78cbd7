#pragma once
// The render side: what runs in the engine's sub-process beside Chromium's
// renderers, and its channel to the browser side.
//
// The channel is one stream socket (descriptor 3 in the sub-process) that
// carries JSON objects, each ended by a NUL byte; "t" names the kind.
//   render -> browser: {"t":"hello","switches":["--name[=value]",...]}
//                      {"t":"ext","id":n,"name":..,"code":..,"checks":{"function":"script",...}}
//                      {"t":"ready"}                           (after "webkit": its extensions are out)
//                      {"t":"nav","id":n,"cancel":bool}        (the answer to a navigation)
//                      {"t":"msg","b":browser,"name":"\"..\"","args":"[\"a\",...]"}
//   browser -> render: {"t":"webkit"}
//                      {"t":"gone","b":browser}
//                      {"t":"nav","id":n,"b":browser,"main":bool,"url":..,"redirect":bool}
//                      {"t":"focus","b":browser,"main":bool,"editable":bool|null}  (null: no element)
//                      {"t":"call","b":browser,"main":bool,"ext":n,"p":"{\"f\":..,\"a\":[...]}"}
//                      {"t":"msg","b":browser,"name":"\"..\"","args":"[\"a\",...]"}
// Browser ids are the browser side's; a browser is created on the render
// side when first named. Lists travel as TaggedPayload text, a message's
// name as TaggedPayload's name text (a JSON string, so UTF-16 survives).
//
// Everything that arrives is outside input (a page writes the calls): a
// malformed message, an unknown kind or an undecodable payload is dropped
// with a log line, and more than kMaxMessageBytes without a NUL ends the
// channel. One thread: the render side starts none.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/BrowserEngine/CefV8.h"

namespace qvbrowser {

// Splits the channel's byte stream into messages.
class ChannelReader {
public:
    static constexpr size_t kMaxMessageBytes = size_t{8} << 20;
    // Calls `onMessage` for each complete message in order; false once more
    // than kMaxMessageBytes have come without a NUL (the channel is then
    // to be closed; later bytes are ignored).
    bool Feed(std::string_view bytes, const std::function<void(std::string&&)>& onMessage);

private:
    std::string m_pending;
    bool m_overflow = false;
};

class RenderBrowser;

class RenderSide {
public:
    using Sender = std::function<void(const std::string& message)>;

    RenderSide(CefRefPtr<CefApp> application, Sender send);
    ~RenderSide();
    RenderSide(const RenderSide&) = delete;
    RenderSide& operator=(const RenderSide&) = delete;

    // Lets the application add its switches, sends the hello and tells the
    // render process handler that the thread is there.
    void Start(const std::string& processType);
    // One message from the browser side (without its NUL).
    void Handle(const std::string& message);

    // For CefRegisterExtension while this render side runs.
    bool RegisterExtension(const CefString& name, const CefString& code, CefRefPtr<CefV8Handler> handler);
    static RenderSide* Current();

    void Send(const nlohmann::json& message);

private:
    struct Extension {
        CefRefPtr<CefV8Handler> handler;
        std::vector<std::string> functions;
    };
    CefRefPtr<RenderBrowser> Browser(const nlohmann::json& message);
    void Navigation(const nlohmann::json& message);
    void Focus(const nlohmann::json& message);
    void Call(const nlohmann::json& message);
    void Message(const nlohmann::json& message);

    CefRefPtr<CefApp> m_application;
    CefRefPtr<CefRenderProcessHandler> m_handler;
    Sender m_send;
    bool m_webKitInitialized = false;
    std::map<int, CefRefPtr<RenderBrowser>> m_browsers;
    std::vector<Extension> m_extensions;
};

// Runs a render side on `fd` (taken over and closed) until the channel
// closes; returns 0.
int RunRenderSide(int fd, CefRefPtr<CefApp> application, const std::string& processType);

// The native function names an extension's code declares
// (`native function NAME();`), in order of appearance.
std::vector<std::string> NativeFunctionNames(const std::string& code);

}  // namespace qvbrowser
