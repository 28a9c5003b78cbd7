#pragma once
// Message maps: per-class tables binding window messages, commands and
// notifications to member functions, each chained to its base class's map.
//
// A class declares its map with a static getter that builds the table on its
// first call (a function-local static, so the first use is thread-safe) and
// overrides GetMessageMap to return it:
//
//   static const Casement::MessageMap* GetThisMessageMap() {
//       static const Casement::MessageMapEntry entries[] = {
//           Casement::Entry::Message<19, &CMyDlg::OnPaint>(WM_PAINT),
//           Casement::Entry::Command<56, &CMyDlg::OnSend>(BN_CLICKED, 1, 1),
//           Casement::Entry::End(),
//       };
//       static const Casement::MessageMap map{&CDialog::GetThisMessageMap, entries};
//       return &map;
//   }
//
// The signature code is a template argument: the handler's parameters are
// checked against it at compile time, and the entry keeps a thunk that
// converts the wrapper to the handler's class (dynamic_cast, which also
// serves classes with virtual bases), unpacks wParam and lParam as the code
// says and stores or drops the handler's result. Maps never change after
// they are built; look-ups take no lock.

#include "DialogFramework/Gdi.h"
#include "DialogFramework/Menu.h"
#include "DialogFramework/Wnd.h"
#include "Core/Common/Utility/Any.h"
#include "Platform/WinCompat/com/OleAuto.h"

#include <optional>
#include <tuple>
#include <utility>
#include <type_traits>

namespace Casement {

struct MessageMapEntry;

struct MessageMap {
    const MessageMap* (*base)();  // null only in the root map, which is never searched
    const MessageMapEntry* entries;
};

// Window-message entries: handled or not, the result possibly stored.
using MessageThunk = BOOL (*)(CWnd* wnd, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Command and notification entries: the look-up's answer.
using CommandThunk = BOOL (*)(CWnd* wnd, UINT id, void* extra);

struct MessageMapEntry {
    UINT message;
    UINT code;
    UINT firstId;
    UINT lastId;
    UINT signature;  // 0 ends the table
    MessageThunk onMessage;
    CommandThunk onCommand;
};

// The record lParam points at for signatures 8 and 9: a control's window,
// its device context and its control type.
struct CtlColorRecord {
    HWND hwnd;
    HDC hdc;
    UINT type;
};

// The pair a notification look-up passes as its extra argument.
struct NotifyPair {
    LRESULT* result;
    const NMHDR* header;
};

namespace map_detail {

enum class Result { Stored, Dropped, One, ZeroDeclines, NonZeroDeclines };

inline UINT Lo(uintptr_t v) { return static_cast<UINT>(v & 0xFFFF); }
inline UINT Hi(uintptr_t v) { return static_cast<UINT>((v >> 16) & 0xFFFF); }
inline int SLo(uintptr_t v) { return static_cast<short>(v & 0xFFFF); }
inline int SHi(uintptr_t v) { return static_cast<short>((v >> 16) & 0xFFFF); }
inline CWnd* Wrap(uintptr_t v) { return CWnd::FromHandle(reinterpret_cast<HWND>(v)); }
// Wrappers found in the maps or temporaries: neither releases what it wraps.
inline CDC* WrapDC(uintptr_t v) { return CDC::FromHandle(reinterpret_cast<HDC>(v)); }
inline CMenu* WrapMenu(uintptr_t v) { return CMenu::FromHandle(reinterpret_cast<HMENU>(v)); }

// Signature 8's window when `FromHandle` finds no wrapper for the record's
// handle (a null one): a wrapper on the dispatcher's stack holding that
// handle. It lets go of the handle before it ends, so it never destroys a
// window and never enters the window map.
class StackWnd : public CWnd {
public:
    explicit StackWnd(HWND hwnd) { m_hWnd = hwnd; }
    ~StackWnd() override { m_hWnd = nullptr; }
};

template <UINT S>
constexpr bool In(std::initializer_list<UINT> codes)
{
    for (UINT c : codes)
        if (c == S) return true;
    return false;
}

// The handler's arguments of each window-message signature code.
template <UINT S>
auto Arguments(CWnd* self, WPARAM w, LPARAM l)
{
    const auto W = static_cast<uintptr_t>(w);
    const auto L = static_cast<uintptr_t>(l);
    if constexpr (In<S>({2, 3, 4, 27, 28, 17, 20}))
        return std::tuple<WPARAM>{w};
    else if constexpr (In<S>({5, 12, 37}))
        return std::tuple<CWnd*, UINT, UINT>{Wrap(W), Lo(L), Hi(L)};
    else if constexpr (In<S>({6, 39}))
        return std::tuple<CWnd*, LPARAM>{Wrap(W), l};
    else if constexpr (In<S>({7, 13, 44, 51}))
        return std::tuple<LPARAM>{l};
    else if constexpr (In<S>({10, 41}))
        return std::tuple<UINT, CWnd*, UINT>{Lo(W), Wrap(L), Hi(W)};
    else if constexpr (In<S>({11, 22}))
        return std::tuple<UINT, UINT>{Lo(W), Hi(W)};
    else if constexpr (In<S>({14, 16, 18, 21, 30, 45, 50, 46, 54, 47}))
        return std::tuple<WPARAM, LPARAM>{w, l};
    else if constexpr (In<S>({19, 29, 40, 49, 68}))
        return std::tuple<>{};
    else if constexpr (In<S>({23, 48, 69}))
        return std::tuple<int, int>{SLo(L), SHi(L)};
    else if constexpr (In<S>({24, 25}))
        return std::tuple<WPARAM, UINT, UINT>{w, Lo(L), Hi(L)};
    else if constexpr (S == 26)
        return std::tuple<WPARAM, CWnd*>{w, Wrap(L)};
    else if constexpr (S == 31)
        return std::tuple<BOOL, CWnd*, CWnd*>{reinterpret_cast<HWND>(L) == self->GetHwnd(), Wrap(L), Wrap(W)};
    else if constexpr (S == 35)
        return std::tuple<CWnd*>{Wrap(W)};
    else if constexpr (S == 36)
        return std::tuple<CWnd*>{Wrap(L)};
    else if constexpr (S == 38)
        return std::tuple<CWnd*, int, int>{Wrap(W), SLo(L), SHi(L)};
    else if constexpr (S == 42)
        return std::tuple<int, int, CWnd*>{SLo(W), SHi(W), Wrap(L)};
    else if constexpr (S == 43)
        return std::tuple<int, int>{SLo(W), SHi(W)};
    else if constexpr (S == 52)
        return std::tuple<UINT, UINT, LPARAM>{Lo(W), Hi(W), l};
    else if constexpr (S == 53)
        return std::tuple<WPARAM, int, int>{w, SLo(L), SHi(L)};
    else if constexpr (S == 55)
        return std::tuple<UINT, UINT, int, int>{Lo(W), Hi(W), SLo(L), SHi(L)};
    else if constexpr (In<S>({1, 32}))
        return std::tuple<CDC*>{WrapDC(W)};
    else if constexpr (In<S>({8, 9})) {
        const auto* record = reinterpret_cast<const CtlColorRecord*>(l);
        CDC* dc = WrapDC(reinterpret_cast<uintptr_t>(record->hdc));
        if constexpr (S == 8)
            return std::tuple<CDC*, CWnd*, UINT>{dc, Wrap(reinterpret_cast<uintptr_t>(record->hwnd)), record->type};
        else
            return std::tuple<CDC*, UINT>{dc, record->type};
    } else if constexpr (S == 15)
        return std::tuple<UINT, UINT, CMenu*>{Lo(W), Hi(W), WrapMenu(L)};
    else if constexpr (S == 33)
        return std::tuple<CMenu*>{WrapMenu(W)};
    else if constexpr (S == 34)
        return std::tuple<CMenu*, int, int>{WrapMenu(W), SLo(L), SHi(L)};
    else
        static_assert(S == 0, "no window-message signature with this code");
}

template <UINT S>
constexpr Result ResultOf()
{
    if constexpr (In<S>({16, 18, 21, 30, 45, 50, 17, 20, 19, 22, 23, 24, 25, 26, 31, 35, 36, 37, 38, 39, 41, 42, 43,
                         44, 51, 52, 53, 32, 33, 34}))
        return Result::Dropped;
    else if constexpr (In<S>({46, 54}))
        return Result::One;
    else if constexpr (S == 55)
        return Result::ZeroDeclines;
    else if constexpr (S == 68)
        return Result::NonZeroDeclines;
    else
        return Result::Stored;
}

template <typename M>
struct MemberOf;
template <typename C, typename R, typename... A>
struct MemberOf<R (C::*)(A...)> {
    using Class = C;
};

template <UINT S, auto H>
BOOL MessageCall(CWnd* wnd, WPARAM w, LPARAM l, LRESULT* result)
{
    using C = typename MemberOf<decltype(H)>::Class;
    C* self = dynamic_cast<C*>(wnd);
    if (!self) return FALSE;
    std::optional<StackWnd> stackWnd;  // declared first: it outlives the arguments that point at it
    auto arguments = Arguments<S>(wnd, w, l);
    if constexpr (S == 8) {
        CWnd*& recordWnd = std::get<1>(arguments);
        if (!recordWnd) recordWnd = &stackWnd.emplace(reinterpret_cast<const CtlColorRecord*>(l)->hwnd);
    }
    auto call = [self](auto... a) { return (self->*H)(a...); };
    constexpr Result kind = ResultOf<S>();
    if constexpr (kind == Result::Dropped || kind == Result::One) {
        std::apply(call, arguments);
        if constexpr (kind == Result::One) *result = 1;
        return TRUE;
    } else {
        const auto value = static_cast<LRESULT>(std::apply(call, arguments));
        *result = value;
        if constexpr (kind == Result::ZeroDeclines) return value != 0;
        if constexpr (kind == Result::NonZeroDeclines) return value == 0;
        return TRUE;
    }
}

template <typename H, typename C, typename Tuple>
struct InvocableWith;
template <typename H, typename C, typename... A>
struct InvocableWith<H, C, std::tuple<A...>> : std::is_invocable<H, C*, A...> {};

template <UINT S, auto H>
BOOL CommandCall(CWnd* wnd, UINT id, void* extra)
{
    using C = typename MemberOf<decltype(H)>::Class;
    C* self = dynamic_cast<C*>(wnd);
    if (!self) return FALSE;
    const auto* pair = static_cast<const NotifyPair*>(extra);
    if constexpr (S == 56 || S == 58 || S == 60 || S == 62 || S == 66) {
        if constexpr (S == 56) (self->*H)();
        if constexpr (S == 58) (self->*H)(id);
        if constexpr (S == 60) (self->*H)(const_cast<NMHDR*>(pair->header), pair->result);
        if constexpr (S == 62) (self->*H)(id, const_cast<NMHDR*>(pair->header), pair->result);
        if constexpr (S == 66) (self->*H)(extra);
        return TRUE;
    } else if constexpr (S == 57) {
        return (self->*H)();
    } else if constexpr (S == 59) {
        return (self->*H)(id);
    } else if constexpr (S == 61) {
        return (self->*H)(const_cast<NMHDR*>(pair->header), pair->result);
    } else if constexpr (S == 63) {
        return (self->*H)(id, const_cast<NMHDR*>(pair->header), pair->result);
    } else if constexpr (S == 67) {
        return (self->*H)(extra);
    } else {
        static_assert(S == 0, "no command signature with this code");
    }
}

}  // namespace map_detail

// The arguments a window-message handler of signature S receives.
template <UINT S>
using MessageArguments = decltype(map_detail::Arguments<S>(nullptr, 0, 0));

struct Entry {
    // A window message; the handler's parameters must take the signature's arguments.
    template <UINT S, auto H>
    static constexpr MessageMapEntry Message(UINT message)
    {
        using C = typename map_detail::MemberOf<decltype(H)>::Class;
        static_assert(map_detail::InvocableWith<decltype(H), C, MessageArguments<S>>::value,
                      "the handler's parameters do not fit its signature code");
        return {message, 0, 0, 0, S, &map_detail::MessageCall<S, H>, nullptr};
    }
    // A command (WM_COMMAND) from ids first to last with a notification code.
    template <UINT S, auto H>
    static constexpr MessageMapEntry Command(UINT code, UINT firstId, UINT lastId)
    {
        return Notification<S, H>(WM_COMMAND, code, firstId, lastId);
    }
    // Any command-like entry: WM_COMMAND, WM_NOTIFY or their reflected numbers.
    template <UINT S, auto H>
    static constexpr MessageMapEntry Notification(UINT message, UINT code, UINT firstId, UINT lastId)
    {
        static_assert(S >= 56 && S <= 67, "command entries take the codes 56 to 67");
        if constexpr (S == 64 || S == 65)
            return {message, code, firstId, lastId, S, nullptr, nullptr};
        else
            return {message, code, firstId, lastId, S, nullptr, &map_detail::CommandCall<S, H>};
    }
    static constexpr MessageMapEntry End() { return {0, 0, 0, 0, 0, nullptr, nullptr}; }
};

// Calls a window-message entry's handler; TRUE when the message is handled.
BOOL DispatchMsgEntry(CWnd* wnd, const MessageMapEntry& entry, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Calls a command entry's handler; the look-up's answer.
BOOL DispatchCmdEntry(CWnd* wnd, const MessageMapEntry& entry, UINT id, void* extra);

// The window-message search: each map from the most derived up to (not
// including) the root; in each, the first entry for the message (code and
// first id 0) whose handler declines ends that map's turn.
BOOL SearchMessageMap(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The command and notification search: the first entry matching message,
// code and id range decides. `code` is (message << 16) | notification code,
// WM_COMMAND when the high half is 0; 0xFFFFFFFF is WM_COMMAND with code -1.
BOOL SearchCommandMap(CWnd* wnd, UINT id, UINT code, void* extra);

// ---- Event maps ---------------------------------------------------------------------
//
// Events fired by hosted ActiveX controls, bound to member functions. The
// root map (CWnd's) holds only its end entry.

struct EventMapEntry;

struct EventMap {
    const EventMap* base;  // null at the root
    const EventMapEntry* entries;
};

// Calls an event handler on `wnd` with the event's converted arguments, in
// the handler's order; FALSE when `wnd` is not of the handler's class.
using EventThunk = BOOL (*)(CWnd* wnd, Any* arguments, size_t count);

struct EventMapEntry {
    const char* name;
    LONG dispatchId;
    const BYTE* parameterTypes;  // zero-terminated VARIANT type codes (0x40: by reference), or null
    WORD returnType;
    EventThunk handler;
    EventThunk secondHandler;    // not used
    LONG kind;                   // 0 for a handler; -1 ends the table
    UINT firstId;
    UINT lastId;                 // -1: the first id alone; first and last -1: any control
};

namespace map_detail {

// The handler parameter lists the container can call.
template <typename... A>
constexpr bool IsEventSignature()
{
    using List = std::tuple<A...>;
    return std::is_same_v<List, std::tuple<>> || std::is_same_v<List, std::tuple<IDispatch*, LPCWSTR>> ||
           std::is_same_v<List, std::tuple<IDispatch*, LPCWSTR, LONG, LPCWSTR, VARIANT*, LPCWSTR, VARIANT_BOOL*>> ||
           std::is_same_v<List, std::tuple<IDispatch*, VARIANT_BOOL*, LONG, LPCWSTR, LPCWSTR>> ||
           std::is_same_v<List, std::tuple<IDispatch*, LPCWSTR, LPCWSTR, LONG, VARIANT_BOOL*>>;
}

template <typename M>
struct EventHandlerOf;
template <typename C, typename... A>
struct EventHandlerOf<void (C::*)(A...)> {
    using Class = C;
    static constexpr size_t count = sizeof...(A);
    static constexpr bool supported = IsEventSignature<A...>();
    template <auto H, size_t... I>
    static void Call(C* self, Any* arguments, std::index_sequence<I...>)
    {
        (self->*H)(arguments[I].template Cast<A>()...);
    }
};

template <auto H>
BOOL EventCall(CWnd* wnd, Any* arguments, size_t count)
{
    using Handler = EventHandlerOf<decltype(H)>;
    auto* self = dynamic_cast<typename Handler::Class*>(wnd);
    if (!self || count != Handler::count) return FALSE;
    Handler::template Call<H>(self, arguments, std::make_index_sequence<Handler::count>());
    return TRUE;
}

}  // namespace map_detail

struct EventEntry {
    // An event handler: a member function returning nothing whose parameters
    // are one of the lists the container calls (text as LPCWSTR, long as
    // LONG, by-reference booleans as VARIANT_BOOL*, a VARIANT as VARIANT*).
    template <auto H>
    static constexpr EventMapEntry Handler(const char* name, LONG dispatchId, const BYTE* parameterTypes,
                                           UINT firstId, UINT lastId = 0xFFFFFFFFu)
    {
        static_assert(map_detail::EventHandlerOf<decltype(H)>::supported,
                      "the handler's parameters are not a list the container calls");
        return {name, dispatchId, parameterTypes, VT_VOID, &map_detail::EventCall<H>, nullptr, 0, firstId, lastId};
    }
    static constexpr EventMapEntry End() { return {nullptr, 0, nullptr, 0, nullptr, nullptr, -1, 0, 0}; }
};

// The root event map.
const EventMap* RootEventMap();

struct EventMatch {
    const EventMapEntry* entry = nullptr;
    CWnd* wrapper = nullptr;
};

// The entry for event `dispatchId` of the control `controlId`: the parent
// dialog's event maps first (when there is one), then the host window's.
EventMatch FindEventEntry(CWnd* parentDialog, CWnd* host, LONG dispatchId, UINT controlId);

}  // namespace Casement
