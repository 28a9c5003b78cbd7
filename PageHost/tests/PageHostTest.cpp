/*
 * Feeds a render side the JSON messages its peer would send and checks the JSON it sends back.
 * Most tests give RenderSide a lambda that parses each outgoing message into a vector, so neither
 * a process nor a socket takes part; the last test runs the same exchange over a socket pair.
 * PageHostSide serves tests that speak in channel messages, HandlerTest those that call the V8
 * handler with values built in place. Both reduce outgoing process messages to short texts through
 * MessagesIn and Describe, and the tables compare those texts. PageHostSide starts its side and
 * sends "webkit" first, because a call must carry the id found in the "ext" message.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PageHost/QVCEFAppRenderer.h"
#include "PageHost/QVCEFJavascriptExtension.h"
#include "PageHost/V8Lists.h"
#include "Platform/BrowserEngine/CefBrowser.h"
#include "Platform/BrowserEngine/RenderSide.h"
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/BrowserEngine/tests/Utf16Units.h"

namespace {

using nlohmann::json;
using qvbrowser::RenderSide;

// A list as text: i:1, d:2.5, b:true, s:text, null, [..].
std::string Describe(const CefListValue& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.GetSize(); ++i) {
        if (i) out += ",";
        switch (list.GetType(i)) {
            case VTYPE_BOOL: out += list.GetBool(i) ? "b:true" : "b:false"; break;
            case VTYPE_INT: out += "i:" + std::to_string(list.GetInt(i)); break;
            case VTYPE_DOUBLE: {
                // A stream prints 2.5 as 2.5 and negative zero as -0, where std::to_string would
                // give 2.500000; the expected texts rely on the short form.
                std::ostringstream text;
                text << list.GetDouble(i);
                out += "d:" + text.str();
                break;
            }
            case VTYPE_STRING: out += "s:" + list.GetString(i).ToString(); break;
            // Recursion gives each nested list its own brackets, so a 3 followed by a list holding
            // "s" reads [i:3,[s:s]].
            case VTYPE_LIST: out += Describe(*list.GetList(i)); break;
            // Every type without a case above reads as null too, so "null" in an expected text
            // doesn't prove that the entry's type is VTYPE_NULL.
            default: out += "null"; break;
        }
    }
    return out + "]";
}

// A text's UTF-16 units: ASCII as it stands, any other unit as <XXXX>.
std::string Units(const CefString& text) { return qvtest::Utf16Units(text.ToWString()); }

// The process messages among what a render side sent, as "name [args]".
std::vector<std::string> MessagesIn(const std::vector<json>& sent) {
    std::vector<std::string> out;
    for (const json& m : sent) {
        // Other traffic, such as navigation answers and extension registrations, is skipped here,
        // so tests that care about it must look at the raw vector.
        if (m["t"] != "msg") continue;
        CefRefPtr<CefListValue> list;
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. A list left null by
        // a failed decode shows up as "?" below.
        EXPECT_TRUE(qvbrowser::DecodeList(m["args"].get<std::string>(), &list));
        CefString name;
        EXPECT_TRUE(qvbrowser::DecodeName(m["name"].get<std::string>(), &name));
        // The name goes through Units so that an unpaired surrogate stays visible: F, U+00FC, D800
        // reads F<00FC><D800>.
        out.push_back(Units(name) + " " + (list ? Describe(*list) : "?"));
    }
    return out;
}

// PageHost's application on a render side whose channel is a vector.
struct PageHostSide {
    // The lambda keeps `this`, so a PageHostSide must stay where it was built; a copy's side would
    // go on writing to the first object's vector.
    PageHostSide() : side(new QVCEFAppRenderer, [this](const std::string& m) { sent.push_back(json::parse(m)); }) {
        side.Start("renderer");
        side.Handle(R"({"t":"webkit"})");
        // The "hello" message is at index 0 and the extension at index 1. Both are then cleared
        // away, so a test sees only what its own input causes.
        extension = sent.at(1);
        sent.clear();
    }
    std::vector<std::string> Messages() const { return MessagesIn(sent); }
    void Call(const std::string& payload, bool main = true) {
        side.Handle(json{{"t", "call"}, {"b", 1}, {"main", main}, {"ext", extension["id"]}, {"p", payload}}.dump());
    }
    // Must stay declared before `side`: members are destroyed in reverse order, so the vector
    // outlives the side that writes to it.
    std::vector<json> sent;
    RenderSide side;
    json extension;
};

TEST(PageHostTest, HelloCarriesTheSwitchAndTheExtensionIsRegisteredOnce) {
    std::vector<json> sent;
    RenderSide side(new QVCEFAppRenderer, [&](const std::string& m) { sent.push_back(json::parse(m)); });
    side.Start("renderer");
    side.Handle(R"({"t":"webkit"})");
    // A repeated "webkit" is answered by another "ready" but no second "ext", which makes four
    // messages and not five.
    side.Handle(R"({"t":"webkit"})");
    // ASSERT, because the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], json::parse(R"({"t":"ready"})"));
    EXPECT_EQ(sent[3], json::parse(R"({"t":"ready"})"));
    EXPECT_EQ(sent[0], json::parse(R"({"t":"hello","switches":["--disable-gpu-shader-disk-cache"]})"));
    EXPECT_EQ(sent[1]["t"], "ext");
    EXPECT_EQ(sent[1]["name"], "v8/qvapp");
    EXPECT_EQ(sent[1]["code"],
              "var qvapp;if(!qvapp){   qvapp = {};   qvapp.sendMessage = function(name, arguments)   {      native "
              "function sendMessage();      return sendMessage(name, arguments);   };}");
    ASSERT_TRUE(sent[1]["checks"].contains("sendMessage"));
    // The native functions are found by reading the extension's source, so the declaration inside
    // the script's text decides which names a page may call.
    EXPECT_EQ(qvbrowser::NativeFunctionNames(sent[1]["code"]), std::vector<std::string>{"sendMessage"});
}

TEST(PageHostTest, PatcherNavigationsBecomeCommandsAndAreCancelled) {
    struct Case {
        const char* url;
        bool main;
        bool redirect;
        bool cancelled;
        const char* message;
    };
    // The prefix counts only at the start of the address, in lower case and with its colon. What
    // follows it is passed on undecoded, so %20 stays %20, and "patcher:" alone gives an empty
    // text. The cancelled rows cover the main frame, a sub-frame and a redirect.
    const Case cases[] = {
        {"patcher:", true, false, true, "PatcherCommand [s:]"},
        {"patcher:x", false, false, true, "PatcherCommand [s:x]"},
        {"patcher:login%20now?a=b", true, true, true, "PatcherCommand [s:login%20now?a=b]"},
        {"Patcher:x", true, false, false, nullptr},
        {"patcher", true, false, false, nullptr},
        {"http://127.0.0.1/patcher:x", true, false, false, nullptr},
    };
    PageHostSide host;
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The side is shared by all rows, so the messages of the row before have to go first.
        host.sent.clear();
        host.side.Handle(
            json{{"t", "nav"}, {"id", ++id}, {"b", 1}, {"main", c.main}, {"url", c.url}, {"redirect", c.redirect}}
                .dump());
        ASSERT_FALSE(host.sent.empty());
        // The answer repeats the request's id and comes last, after any command. The extra
        // parentheses keep the macro from splitting the braces at their commas.
        EXPECT_EQ(host.sent.back(), (json{{"t", "nav"}, {"id", id}, {"cancel", c.cancelled}}));
        const std::vector<std::string> expected = c.message ? std::vector<std::string>{c.message}
                                                            : std::vector<std::string>{};
        EXPECT_EQ(host.Messages(), expected);
    }
}

// `levels` lists, each holding the next.
std::string Nested(int levels) {
    // Nested(1) is ["a"] and Nested(3) is ["a",["a",["a"]]]: the loop wraps one time fewer than
    // `levels`, as the start is a level itself.
    std::string text = R"(["a"])";
    for (int i = 1; i < levels; ++i) text = R"(["a",)" + text + "]";
    return text;
}

// Puts an encoded list in second place after the name X, so Call(Nested(1)) is
// {"f":"sendMessage","a":[["s","X"],["a"]]}.
std::string Call(const std::string& list) { return R"({"f":"sendMessage","a":[["s","X"],)" + list + "]}"; }

TEST(PageHostTest, PageCallsArriveAsProcessMessages) {
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> messages;
    };
    // Each argument is an array led by its tag, and a double travels as text. A second argument
    // that isn't a list still sends the message, with an empty list. A bad name, an undeclared
    // function or an unknown tag drops the whole call. So do 65 nested lists, where 64 still pass,
    // and a text of 2 << 20 = 2097152 characters.
    const std::vector<Case> cases = {
        {"golden call",
         R"({"f":"sendMessage","a":[["s","PatcherCommand"],["a",["i",1],["d","2.5"],["b",true],["s","t"],["o"],["o"],["a",["i",3],["a",["s","s"]]]]]})",
         {"PatcherCommand [i:1,d:2.5,b:true,s:t,null,null,[i:3,[s:s]]]"}},
        {"one text", R"({"f":"sendMessage","a":[["s","PatcherCommand"],["a",["s","t"]]]})", {"PatcherCommand [s:t]"}},
        {"no list", R"({"f":"sendMessage","a":[["s","Other"],["o"]]})", {"Other []"}},
        {"a text for the list", R"({"f":"sendMessage","a":[["s","Other"],["s","t"]]})", {"Other []"}},
        {"empty list", R"({"f":"sendMessage","a":[["s","Other"],["a"]]})", {"Other []"}},
        {"name with a lone surrogate", R"({"f":"sendMessage","a":[["s","F\u00fc\ud800"],["a",["s","x"]]]})",
         {"F<00FC><D800> [s:x]"}},
        {"lone surrogate alone", R"({"f":"sendMessage","a":[["s","\ud800"]]})", {"<D800> []"}},
        {"empty name", R"({"f":"sendMessage","a":[["s",""],["a"]]})", {}},
        {"number name", R"({"f":"sendMessage","a":[["i",5],["a"]]})", {}},
        {"undeclared function", R"({"f":"other","a":[["s","PatcherCommand"],["a"]]})", {}},
        {"unknown tag", R"({"f":"sendMessage","a":[["s","X"],["q"]]})", {}},
        {"64 levels", Call(Nested(64)), {"X " + std::string(64, '[') + std::string(64, ']')}},
        {"65 levels", Call(Nested(65)), {}},
        {"2 MiB", R"({"f":"sendMessage","a":[["s","X"],["a",["s",")" + std::string(2 << 20, 'x') + R"("]]]})", {}},
    };
    // One side serves every row, so a dropped payload that left it in a bad state would show in
    // the rows after it.
    PageHostSide host;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.sent.clear();
        host.Call(c.payload);
        EXPECT_EQ(host.Messages(), c.messages);
    }
    // After everything forged, a good call still goes through, from a sub-frame too.
    host.sent.clear();
    host.Call(R"({"f":"sendMessage","a":[["s","PatcherCommand"],["a",["s","u"]]]})", false);
    EXPECT_EQ(host.Messages(), std::vector<std::string>{"PatcherCommand [s:u]"});
}

TEST(PageHostTest, FocusReportsWhetherAnEditableElementHasIt) {
    PageHostSide host;
    // The value is spliced in as raw JSON, so the last round sends a real null; it is reported as
    // false, just like a plain false.
    for (const char* editable : {"false", "true", "null"}) {
        host.side.Handle(std::string(R"({"t":"focus","b":2,"main":true,"editable":)") + editable + "}");
    }
    EXPECT_EQ(host.Messages(), (std::vector<std::string>{"FocusChanged [b:false]", "FocusChanged [b:true]",
                                                         "FocusChanged [b:false]"}));
    // The report must go out for the browser named in the input, 2 here, and not for a fixed one.
    for (const json& m : host.sent) EXPECT_EQ(m["b"], 2);
}

TEST(PageHostTest, MalformedChannelMessagesAreDropped) {
    PageHostSide host;
    // The rows range from text that isn't JSON to fields that are absent or of the wrong type. The
    // navigation whose "b" is a text gets no answer at all, although its id and address are well
    // formed, and "yes" isn't taken for true.
    for (const char* message : {"", "not json", "[]", R"({"t":5})", R"({"t":"unknown"})", R"({"t":"nav","b":1})",
                                R"({"t":"nav","id":1,"b":"1","main":true,"url":"patcher:x","redirect":false})",
                                R"({"t":"focus","b":1,"main":true,"editable":"yes"})",
                                R"({"t":"call","b":1,"main":true,"ext":7,"p":"{}"})",
                                R"({"t":"call","b":1,"main":true,"ext":-1,"p":"{}"})",
                                R"({"t":"msg","b":1,"name":"x","args":"[\"q\"]"})"}) {
        host.side.Handle(message);
    }
    // One check after the loop is enough, since nothing clears the vector between the messages.
    EXPECT_TRUE(host.sent.empty());
}

// The handler called directly: a render side only supplies the browser.
class HandlerTest : public ::testing::Test {
protected:
    // The side gets no application, so InCall registers the extension it needs by itself.
    HandlerTest() : side(nullptr, [this](const std::string& m) { sent.push_back(json::parse(m)); }) {}

    // Runs Execute inside a call of browser 1 by way of a recording handler.
    struct Recorder : CefV8Handler {
        std::function<void()> body;
        bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList&, CefRefPtr<CefV8Value>&,
                     CefString&) override {
            body();
            return true;
        }
    };
    // Registers an extension whose native function f is bound to a recorder, then sends a call of
    // f. The body runs before Handle returns, so callers can capture locals by reference and check
    // them right after InCall.
    void InCall(std::function<void()> body) {
        CefRefPtr<Recorder> recorder = new Recorder;
        recorder->body = std::move(body);
        ASSERT_TRUE(side.RegisterExtension("t", "native function f();", recorder));
        // The id is read from the message RegisterExtension has just sent, so nothing else may be
        // sent between the two steps.
        side.Handle(json{{"t", "call"}, {"b", 1}, {"main", true}, {"ext", sent.back()["id"]},
                         {"p", R"({"f":"f","a":[]})"}}.dump());
    }
    std::vector<std::string> Messages() const { return MessagesIn(sent); }

    std::vector<json> sent;
    RenderSide side;
};

// Starts from length 0 and lets each SetValue at the next index lengthen the array.
CefRefPtr<CefV8Value> Array(std::initializer_list<CefRefPtr<CefV8Value>> values) {
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(0);
    int i = 0;
    for (const auto& v : values) array->SetValue(i++, v);
    return array;
}

TEST_F(HandlerTest, ExecuteTable) {
    using V = CefV8Value;
    struct Case {
        const char* name;
        CefString function;
        CefV8ValueList arguments;
        const char* message;  // nullptr: nothing sent, the exception raised
    };
    // The first row expects the same text as the channel's golden call, which holds both routes to
    // one result. A double without a fraction becomes an int, but -0 stays a double because an int
    // has no negative zero. The function's name is matched by case, so "sendmessage" is refused.
    const std::vector<Case> cases = {
        {"golden", "sendMessage",
         {V::CreateString("PatcherCommand"),
          Array({V::CreateInt(1), V::CreateDouble(2.5), V::CreateBool(true), V::CreateString("t"), V::CreateNull(),
                 V::CreateObject(), Array({V::CreateInt(3), Array({V::CreateString("s")})})})},
         "PatcherCommand [i:1,d:2.5,b:true,s:t,null,null,[i:3,[s:s]]]"},
        {"one text", "sendMessage", {V::CreateString("PatcherCommand"), Array({V::CreateString("t")})},
         "PatcherCommand [s:t]"},
        {"name alone", "sendMessage", {V::CreateString("X")}, "X []"},
        {"undefined list", "sendMessage", {V::CreateString("X"), V::CreateUndefined()}, "X []"},
        {"text list", "sendMessage", {V::CreateString("X"), V::CreateString("t")}, "X []"},
        {"empty list", "sendMessage", {V::CreateString("X"), V::CreateArray(0)}, "X []"},
        {"double 1.0 is an int, -0 a double", "sendMessage",
         {V::CreateString("X"), Array({V::CreateDouble(1.0), V::CreateDouble(-0.0), V::CreateUndefined()})},
         "X [i:1,d:-0,null]"},
        {"lone surrogate in the name", "sendMessage",
         {V::CreateString(std::wstring{L'F', wchar_t(0x00FC), wchar_t(0xD800)}), V::CreateArray(0)},
         "F<00FC><D800> []"},
        {"empty name", "sendMessage", {V::CreateString(""), V::CreateArray(0)}, nullptr},
        {"number name", "sendMessage", {V::CreateInt(5), V::CreateArray(0)}, nullptr},
        {"no arguments", "sendMessage", {}, nullptr},
        {"three arguments", "sendMessage", {V::CreateString("X"), V::CreateArray(0), V::CreateArray(0)}, nullptr},
        {"other function", "sendmessage", {V::CreateString("X")}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        CefRefPtr<CefV8Value> retval;
        CefString exception;
        InCall([&] {
            CefRefPtr<QVCEFJavascriptExtension> handler = new QVCEFJavascriptExtension;
            // Execute returns true for refused calls as well; only the exception text tells them
            // from accepted ones.
            EXPECT_TRUE(handler->Execute(c.function, V::CreateObject(), c.arguments, retval, exception));
        });
        EXPECT_FALSE(retval);  // the call yields undefined
        EXPECT_EQ(exception.ToString(), c.message ? "" : "Invalid method arguments");
        EXPECT_EQ(Messages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

TEST_F(HandlerTest, SelfContainingAndVeryDeepArraysRaiseAndSendNothing) {
    CefRefPtr<CefV8Value> cycle = CefV8Value::CreateArray(1);
    // The array now holds a reference to itself, so its count can't reach zero until this entry is
    // replaced at the end of the test.
    cycle->SetValue(0, cycle);
    CefRefPtr<CefV8Value> deep = CefV8Value::CreateArray(0);
    // At 100000 levels, code that recursed once per level without a limit could exhaust the stack.
    for (int i = 0; i < 100000; ++i) deep = Array({deep});
    CefRefPtr<CefV8Value> sixtyFour = CefV8Value::CreateArray(0);
    // The start is one level and the loop adds 63, so this is the deepest nesting accepted, the
    // same 64 as on the channel.
    for (int i = 1; i < 64; ++i) sixtyFour = Array({sixtyFour});

    for (const auto& [array, raises] : {std::pair{cycle, true}, std::pair{deep, true}, std::pair{sixtyFour, false}}) {
        sent.clear();
        CefRefPtr<CefV8Value> retval;
        CefString exception;
        InCall([&] {
            CefRefPtr<QVCEFJavascriptExtension> handler = new QVCEFJavascriptExtension;
            handler->Execute("sendMessage", CefV8Value::CreateObject(), {CefV8Value::CreateString("X"), array}, retval,
                             exception);
        });
        EXPECT_EQ(exception.ToString(), raises ? "Invalid method arguments" : "");
        EXPECT_EQ(Messages().size(), raises ? 0u : 1u);
    }
    cycle->SetValue(0, CefV8Value::CreateNull());  // lets the cycle go
    // Taking the deep tree down one level at a time keeps destruction off the stack.
    while (deep->GetArrayLength() > 0) deep = deep->GetValue(0);
}

TEST(PageHostListsTest, ListToV8ArrayIsTheInverseCopy) {
    CefRefPtr<CefListValue> list = CefListValue::Create();
    ASSERT_TRUE(qvbrowser::DecodeList(R"(["a",["i",1],["d","-0"],["b",false],["s","t"],["o"],["a",["i",3],["a"]]])",
                                      &list));
    // ListToV8Array fills an array that the caller provides, here made at the list's length.
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(list->GetSize()));
    ListToV8Array(list, array);
    ASSERT_EQ(array->GetArrayLength(), 6);
    EXPECT_EQ(array->GetValue(0)->GetIntValue(), 1);
    // signbit is needed because -0.0 == 0.0 holds, so comparing with zero would miss a lost sign.
    EXPECT_TRUE(std::signbit(array->GetValue(1)->GetDoubleValue()));
    EXPECT_FALSE(array->GetValue(1)->IsInt());
    EXPECT_TRUE(array->GetValue(2)->IsBool());
    EXPECT_EQ(array->GetValue(3)->GetStringValue().ToString(), "t");
    EXPECT_TRUE(array->GetValue(4)->IsNull());
    EXPECT_EQ(array->GetValue(5)->GetArrayLength(), 2);
    // The way back completes the round trip: 1, -0, false, "t", null and [3,[]] must all read the
    // same as in the first list.
    CefRefPtr<CefListValue> back = CefListValue::Create();
    ASSERT_TRUE(V8ArrayToList(array, back));
    EXPECT_EQ(Describe(*back), Describe(*list));
}

TEST(PageHostResourcesTest, LocalizedTextsAreUnderscoresAndDataIsTheEngines) {
    CefRefPtr<CefApp> app = new QVCEFAppRenderer;
    CefRefPtr<CefResourceBundleHandler> resources = app->GetResourceBundleHandler();
    ASSERT_TRUE(resources);
    CefString text;
    // True means the handler supplied the text itself, whereas the false below leaves the data
    // resource to the engine.
    EXPECT_TRUE(resources->GetLocalizedString(12345, text));
    EXPECT_EQ(text.ToString(), "__");
    void* data = nullptr;
    size_t size = 0;
    EXPECT_FALSE(resources->GetDataResource(1, data, size));
}

TEST(ChannelReaderTest, SplitsAtNulsAndRefusesOverlongMessages) {
    qvbrowser::ChannelReader reader;
    std::vector<std::string> got;
    auto collect = [&](std::string&& m) { got.push_back(m); };
    // The length is given because the text contains a NUL, at which a plain literal would end.
    // "ab" is complete, while "c" is kept until the next Feed ends it as "cd"; the second NUL
    // there yields an empty message.
    EXPECT_TRUE(reader.Feed(std::string_view("ab\0c", 4), collect));
    EXPECT_TRUE(reader.Feed(std::string_view("d\0\0", 3), collect));
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd", ""}));

    qvbrowser::ChannelReader overflowing;
    const std::string chunk(1 << 20, 'x');
    bool ok = true;
    // No chunk holds a NUL, so the unfinished message grows by 1 MiB a round and must be refused
    // within 9 MiB.
    for (int i = 0; i < 9 && ok; ++i) ok = overflowing.Feed(chunk, collect);
    EXPECT_FALSE(ok);
    // The refusal lasts: even the terminator is turned down afterwards, and the overlong text is
    // never delivered.
    EXPECT_FALSE(overflowing.Feed(std::string_view("\0", 1), collect));
    EXPECT_EQ(got.size(), 3u);
}

TEST(PageHostChannelTest, RunsOverASocketUntilItCloses) {
    // -1 is CEF's answer for a process that isn't a sub-process, which tells the caller to go on
    // as the browser.
    EXPECT_EQ(CefExecuteProcess(CefMainArgs(0, nullptr), new QVCEFAppRenderer, nullptr), -1);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Starts at a value other than the expected 0, so a thread that never stored its result would
    // be noticed.
    int result = -2;
    std::thread render([&] { result = qvbrowser::RunRenderSide(fds[1], new QVCEFAppRenderer, "renderer"); });
    // A NUL ends each message. Both go out in a single write, so the far side has to split them
    // itself.
    const std::string input = std::string(R"({"t":"webkit"})") + '\0' +
                              R"({"t":"nav","id":9,"b":4,"main":true,"url":"patcher:go","redirect":false})" + '\0';
    ASSERT_EQ(write(fds[0], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Hello, extension, ready, command, answer: read until the answer arrives.
    std::vector<json> got;
    qvbrowser::ChannelReader reader;
    char buffer[4096];
    while (got.empty() || got.back()["t"] != "nav") {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        // A read may bring several messages or part of one; the reader keeps the unfinished rest
        // for the next round.
        reader.Feed(std::string_view(buffer, static_cast<size_t>(n)), [&](std::string&& m) { got.push_back(json::parse(m)); });
    }
    // Closing this end is what lets RunRenderSide return, so it must come before join, which would
    // otherwise wait forever. `result` is read only after join, when the thread can no longer
    // write it.
    close(fds[0]);
    render.join();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["t"], "hello");
    EXPECT_EQ(got[1]["t"], "ext");
    EXPECT_EQ(got[2]["t"], "ready");
    // On the wire the name is itself a JSON text, hence the quotes inside the string; DecodeName
    // removes them in the other tests.
    EXPECT_EQ(got[3]["name"], "\"PatcherCommand\"");
    EXPECT_EQ(got[3]["b"], 4);
    EXPECT_EQ(got[4], json::parse(R"({"t":"nav","id":9,"cancel":true})"));
}

}  // namespace
