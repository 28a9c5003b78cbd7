#pragma once
// The engine interface's base types: reference counting, text, rectangles,
// event flags and the small value types that pass between the application
// and the engine.
//
// Engine objects are shared between the application and the engine and
// counted atomically: every interface derives virtually from
// CefBaseRefCounted, so an object that implements several of them has one
// count. CefRefPtr holds one reference. Values here carry no thread
// affinity; the objects that hold them say which thread may call what.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CefBaseRefCounted {
public:
    CefBaseRefCounted() = default;
    CefBaseRefCounted(const CefBaseRefCounted&) = delete;
    CefBaseRefCounted& operator=(const CefBaseRefCounted&) = delete;

    void AddRef() const { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; deletes the object with the last. True when it did.
    bool Release() const {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return true;
        }
        return false;
    }
    bool HasOneRef() const { return m_refs.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return m_refs.load(std::memory_order_acquire) >= 1; }

protected:
    virtual ~CefBaseRefCounted() = default;

private:
    mutable std::atomic<int> m_refs{0};
};

template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* object) : m_object(object) {
        if (m_object != nullptr) m_object->AddRef();
    }
    CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.m_object) {}
    template <class U>
    CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
    CefRefPtr(CefRefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~CefRefPtr() {
        if (m_object != nullptr) m_object->Release();
    }
    CefRefPtr& operator=(CefRefPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    void swap(CefRefPtr& other) noexcept { std::swap(m_object, other.m_object); }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const CefRefPtr& other) const { return m_object == other.m_object; }
    bool operator==(std::nullptr_t) const { return m_object == nullptr; }

private:
    T* m_object = nullptr;
};

// Text as UTF-16 code units (one unit per wchar_t element, the project's
// wide text). Narrow text in and out is UTF-8.
class CefString {
public:
    CefString() = default;
    CefString(const char* text);
    CefString(const std::string& text);
    CefString(const wchar_t* text) : m_text(text != nullptr ? text : L"") {}
    CefString(std::wstring text) : m_text(std::move(text)) {}

    std::string ToString() const;
    const std::wstring& ToWString() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    size_t length() const { return m_text.size(); }
    void clear() { m_text.clear(); }
    bool operator==(const CefString& other) const { return m_text == other.m_text; }
    bool operator<(const CefString& other) const { return m_text < other.m_text; }

private:
    std::wstring m_text;
};

struct CefRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    CefRect() = default;
    CefRect(int x_, int y_, int width_, int height_) : x(x_), y(y_), width(width_), height(height_) {}
    bool IsEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const CefRect& other) const {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};
using RectList = std::vector<CefRect>;

struct CefScreenInfo {
    float device_scale_factor = 1.0f;
    int depth = 32;
    CefRect rect;
    CefRect available_rect;
};

// Event flags of mouse and key events.
enum cef_event_flags_t : uint32_t {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1,
    EVENTFLAG_SHIFT_DOWN = 2,
    EVENTFLAG_CONTROL_DOWN = 4,
    EVENTFLAG_ALT_DOWN = 8,
    EVENTFLAG_LEFT_MOUSE_BUTTON = 16,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 32,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 64,
    EVENTFLAG_NUM_LOCK_ON = 256,
    EVENTFLAG_IS_KEY_PAD = 512,
    EVENTFLAG_IS_LEFT = 1024,
    EVENTFLAG_IS_RIGHT = 2048,
};

enum cef_mouse_button_type_t { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT };
using CefBrowserHostMouseButtonType = cef_mouse_button_type_t;

enum cef_key_event_type_t { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR };

enum cef_paint_element_type_t { PET_VIEW = 0, PET_POPUP };
using PaintElementType = cef_paint_element_type_t;

enum cef_thread_id_t { TID_UI = 0, TID_IO };
using CefThreadId = cef_thread_id_t;

enum cef_process_id_t { PID_BROWSER = 0, PID_RENDERER };
using CefProcessId = cef_process_id_t;

// The cursors a page can ask for.
enum cef_cursor_type_t { CT_POINTER = 0, CT_HAND, CT_IBEAM };
using CefCursorHandle = void*;

enum cef_jsdialog_type_t { JSDIALOGTYPE_ALERT = 0, JSDIALOGTYPE_CONFIRM, JSDIALOGTYPE_PROMPT };

enum cef_resource_type_t {
    RT_MAIN_FRAME = 0,
    RT_SUB_FRAME,
    RT_STYLESHEET,
    RT_SCRIPT,
    RT_IMAGE,
    RT_FONT_RESOURCE,
    RT_SUB_RESOURCE,
    RT_OBJECT,
    RT_MEDIA,
    RT_WORKER,
    RT_SHARED_WORKER,
    RT_PREFETCH,
    RT_FAVICON,
    RT_XHR,
    RT_PING,
    RT_SERVICE_WORKER,
};

// Network error codes the load handler reports.
enum cef_errorcode_t : int {
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_FILE_NOT_FOUND = -6,
    ERR_CONNECTION_REFUSED = -102,
    ERR_NAME_NOT_RESOLVED = -105,
};
using ErrorCode = cef_errorcode_t;

struct CefMouseEvent {
    int x = 0;
    int y = 0;
    uint32_t modifiers = 0;
};

struct CefKeyEvent {
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    uint32_t modifiers = 0;
    int windows_key_code = 0;
    int native_key_code = 0;
    bool is_system_key = false;
    char16_t character = 0;
    char16_t unmodified_character = 0;
    bool focus_on_editable_field = false;
};

// Work posted to one of the engine's threads.
class CefTask : public virtual CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};
