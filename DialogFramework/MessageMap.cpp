/*
 * Finds the handler for a message, command or control event by walking tables from the most
 * derived class to its bases. The message and command searches pass what they find to the dispatch
 * functions, which call the entry's thunk; the event search only returns its match for the caller
 * to invoke. The tables are constant, so the searches share no changing state.
 */
#include "DialogFramework/MessageMap.h"

namespace Casement {

// The null base is what stops both map searches before they read this table.
const MessageMap* CWnd::GetThisMessageMap()
{
    static const MessageMapEntry entries[] = {Entry::End()};
    static const MessageMap root{nullptr, entries};
    return &root;
}

BOOL DispatchMsgEntry(CWnd* wnd, const MessageMapEntry& entry, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Command codes and unknown codes are handled without a call.
    if (!entry.onMessage) return TRUE;
    return entry.onMessage(wnd, wParam, lParam, result);
}

BOOL DispatchCmdEntry(CWnd* wnd, const MessageMapEntry& entry, UINT id, void* extra)
{
    // These two codes have no handler, yet count as handled, so the test must precede the null
    // check.
    if (entry.signature == 64 || entry.signature == 65) return TRUE;
    if (!entry.onCommand) return FALSE;
    return entry.onCommand(wnd, id, extra);
}

BOOL SearchMessageMap(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    for (const MessageMap* map = wnd->GetMessageMap(); map && map->base; map = map->base()) {
        for (const MessageMapEntry* entry = map->entries; entry->signature != 0; ++entry) {
            if (entry->message != message || entry->code != 0 || entry->firstId != 0) continue;
            if (DispatchMsgEntry(wnd, *entry, wParam, lParam, result)) return TRUE;
            break;  // a declining handler passes the message to the base map
        }
    }
    return FALSE;
}

// Unlike the message search, the first match is final: a handler that returns FALSE does not pass
// the command on to a base map. A code of 0x004E0005 looks for message 0x4E with notification 5.
BOOL SearchCommandMap(CWnd* wnd, UINT id, UINT code, void* extra)
{
    UINT message = WM_COMMAND;
    UINT notification = code;
    // All ones must not be split, or the message would become 0xFFFF.
    if (code != 0xFFFFFFFFu) {
        notification = code & 0xFFFF;
        message = code >> 16;
        if (message == 0) message = WM_COMMAND;
    }
    for (const MessageMap* map = wnd->GetMessageMap(); map && map->base; map = map->base()) {
        for (const MessageMapEntry* entry = map->entries; entry->signature != 0; ++entry) {
            if (entry->message == message && entry->code == notification && entry->firstId <= id &&
                id <= entry->lastId)
                return DispatchCmdEntry(wnd, *entry, id, extra);
        }
    }
    return FALSE;
}

const EventMap* RootEventMap()
{
    static const EventMapEntry entries[] = {{nullptr, 0, nullptr, 0, nullptr, nullptr, -1, 0, 0}};
    static const EventMap root{nullptr, entries};
    return &root;
}

const EventMap* CWnd::GetEventSinkMap() const { return RootEventMap(); }

namespace {

// With first 5 and last 9, controls 5 to 9 match; with last all ones, only 5 does.
bool ControlMatches(const EventMapEntry& entry, UINT controlId)
{
    constexpr UINT kAny = 0xFFFFFFFFu;
    if (entry.lastId != kAny) return entry.firstId <= controlId && controlId <= entry.lastId;
    return entry.firstId == kAny || entry.firstId == controlId;
}

const EventMapEntry* FindIn(const CWnd* wrapper, LONG dispatchId, UINT controlId)
{
    for (const EventMap* map = wrapper->GetEventSinkMap(); map; map = map->base)
        for (const EventMapEntry* entry = map->entries; entry->kind != -1; ++entry)
            if (entry->dispatchId == dispatchId && entry->kind == 0 && ControlMatches(*entry, controlId))
                return entry;
    return nullptr;
}

}  // namespace

EventMatch FindEventEntry(CWnd* parentDialog, CWnd* host, LONG dispatchId, UINT controlId)
{
    for (CWnd* wrapper : {parentDialog, host}) {
        if (!wrapper) continue;
        // The wrapper is returned as well, because the handler must run on the window whose map
        // held the entry.
        if (const EventMapEntry* entry = FindIn(wrapper, dispatchId, controlId)) return {entry, wrapper};
    }
    return {};
}

}  // namespace Casement
