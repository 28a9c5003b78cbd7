// Resources compiled into each module: the registry of module tables, the
// look-up calls, strings, and images decoded from PNG.

#include "Platform/WinCompat/ui/GdiInternal.h"
#include "Platform/WinCompat/ui/UiResources.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

namespace qvui {
namespace {

// Keeps one table of compiled-in resources per module handle and answers the Win32 resource calls
// from it. Registration stores only a pointer to the caller's array, so that array has to outlive
// its registration. Finding a resource, loading a string and loading an image meet in Lookup,
// which scans the table. Images then go from PNG bytes through cairo into new GDI objects, while
// strings are decoded into a cache beside the table. The entry points that reach the registry take
// the layer lock, and the helpers rely on it being held.
struct ModuleTable {
    const UiResource* resources = nullptr;
    size_t count = 0;
    std::map<UINT, std::wstring> strings;  // decoded on first use
    std::map<std::pair<WORD, int>, HICON> icons;  // shared icons by id and size
};

// Allocated once and never destroyed, so a call made while static objects are being torn down
// still finds the map.
std::map<HINSTANCE, ModuleTable>& Modules() {
    static auto* modules = new std::map<HINSTANCE, ModuleTable>;
    return *modules;
}

int FindProgram(dl_phdr_info* info, size_t, void* data) {
    // The first object is the program; its base is where its lowest segment lies.
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
    }
    // Without a PT_LOAD segment the base is the load address itself. Otherwise the lowest address
    // is rounded down to 4 KiB: a load address of 0 and a lowest segment at 0x400040 give
    // 0x400000.
    if (lowest == UINTPTR_MAX) lowest = 0;
    *static_cast<uintptr_t*>(data) = info->dlpi_addr + (lowest & ~uintptr_t{0xFFF});
    // A non-zero result ends dl_iterate_phdr, so no later object overwrites the base.
    return 1;
}

// Stands in for a null module. It must equal the handle the program's table was registered under,
// or look-ups with a null module miss.
HINSTANCE Program() {
    static const HINSTANCE program = [] {
        uintptr_t base = 0;
        dl_iterate_phdr(&FindProgram, &base);
        return reinterpret_cast<HINSTANCE>(base);
    }();
    return program;
}

// A name argument: a number (MAKEINTRESOURCEW or "#123") or a text.
struct Key {
    bool numeric = false;
    WORD id = 0;
    std::wstring text;
};

// The name must not be null. "#123" gives id 123, "#" without digits gives 0, and the cast keeps
// 16 bits, so "#65537" becomes 1.
Key KeyOf(LPCWSTR name) {
    Key key;
    if (IS_INTRESOURCE(name)) {
        key.numeric = true;
        key.id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
        return key;
    }
    if (name[0] == L'#') {
        key.numeric = true;
        key.id = static_cast<WORD>(std::wcstoul(name + 1, nullptr, 10));
        return key;
    }
    key.text = name;
    return key;
}

// An entry that has a text name is reachable by that text only, never by its number.
bool Matches(const Key& key, const wchar_t* text, WORD id) {
    if (key.numeric) return !text && id == key.id;
    return text && EqualNoCase(key.text, text);
}

// Returns a pointer into the registered array, and the first match wins when entries repeat. Id 0
// is the same as a null name and finds nothing.
const UiResource* Lookup(HINSTANCE module, LPCWSTR name, LPCWSTR type) {
    if (!name || !type) return nullptr;
    if (!module) module = Program();
    const auto it = Modules().find(module);
    if (it == Modules().end()) return nullptr;
    const Key nameKey = KeyOf(name);
    const Key typeKey = KeyOf(type);
    for (size_t i = 0; i < it->second.count; ++i) {
        const UiResource& r = it->second.resources[i];
        if (Matches(typeKey, r.typeName, r.typeId) && Matches(nameKey, r.name, r.id)) return &r;
    }
    return nullptr;
}

// Reads low byte first, so the bytes 34 12 give 0x1234 at any alignment.
WORD Word(const unsigned char* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

struct PngReader {
    const unsigned char* data;
    size_t size;
    size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
    auto* reader = static_cast<PngReader*>(closure);
    // `at` never passes `size`, so the subtraction cannot wrap. A short read is an error because
    // cairo expects exactly `length` bytes.
    if (reader->size - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->data + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_surface_t* DecodePng(const UiResource& r) {
    PngReader reader{r.data, r.size};
    cairo_surface_t* png = cairo_image_surface_create_from_png_stream(&ReadPng, &reader);
    // On failure cairo returns an error surface rather than null, and that too has to be
    // destroyed. On success the caller owns the surface.
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return nullptr;
    }
    return png;
}

// The image scaled to a square of `size` pixels, ARGB.
cairo_surface_t* Scaled(cairo_surface_t* image, int size) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(out);
    // Each axis has its own factor, so a 64x32 image drawn at 16 is scaled by 0.25 and 0.5 and
    // fills the square.
    cairo_scale(cr, static_cast<double>(size) / cairo_image_surface_get_width(image),
                static_cast<double>(size) / cairo_image_surface_get_height(image));
    // The scale has to be set before this, because cairo fixes the source to the transform in
    // force at this call. The filter belongs to the source and so comes after it.
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    return out;
}

HICON MakeIcon(const UiResource& r, int size) {
    cairo_surface_t* png = DecodePng(r);
    if (!png) return nullptr;
    auto icon = std::make_unique<GdiObject>(GdiKind::Icon);
    // A size of 48 gives images of 16, 32 and 48; 0, 16 or 32 gives just the two standard ones.
    std::vector<int> sizes{16, 32};
    if (size > 0 && size != 16 && size != 32) sizes.push_back(size);
    for (int s : sizes) icon->images.push_back(Scaled(png, s));
    cairo_surface_destroy(png);
    return static_cast<HICON>(AddObject(std::move(icon)));
}

HBITMAP MakeBitmap(const UiResource& r) {
    cairo_surface_t* png = DecodePng(r);
    if (!png) return nullptr;
    auto bitmap = std::make_unique<GdiObject>(GdiKind::Bitmap);
    // A PNG may decode to another pixel format, so its pixels are copied into an ARGB32 surface.
    bitmap->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(png),
                                                 cairo_image_surface_get_height(png));
    cairo_t* cr = cairo_create(bitmap->surface);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(png);
    return static_cast<HBITMAP>(AddObject(std::move(bitmap)));
}

}  // namespace

// Whether [data, data + size) lies inside one registered resource; `room`
// gets the bytes from `data` to that resource's end.
bool ResourceRoom(const void* data, size_t* room) {
    LayerLock lock = Lock();
    const auto* p = static_cast<const unsigned char*>(data);
    for (const auto& [module, table] : Modules()) {
        for (size_t i = 0; i < table.count; ++i) {
            const UiResource& r = table.resources[i];
            // The end itself is outside. A pointer 10 bytes into a 100-byte resource gets a room
            // of 90.
            if (p >= r.data && p < r.data + r.size) {
                *room = static_cast<size_t>(r.data + r.size - p);
                return true;
            }
        }
    }
    return false;
}

}  // namespace qvui

using namespace qvui;

void UiRegisterResources(HINSTANCE module, const UiResource* resources, size_t count) {
    LayerLock lock = Lock();
    ModuleTable& table = Modules()[module];
    // Registering again starts empty, so strings and icons cached from the old table cannot answer
    // for the new one.
    table = ModuleTable{};
    table.resources = resources;
    table.count = count;
}

// This also ends the cached strings, and with them the pointers LoadStringW gave out for size 0.
void UiUnregisterResources(HINSTANCE module) {
    LayerLock lock = Lock();
    Modules().erase(module);
}

// The handle is the base address of the loaded object that contains the address, or null if none
// does.
HINSTANCE UiModuleOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    LayerLock lock = Lock();
    const UiResource* r = Lookup(module, name, type);
    if (!r) SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return reinterpret_cast<HRSRC>(const_cast<UiResource*>(r));
}

// The bytes are already in memory, so the entry pointer from FindResourceW serves as the loaded
// handle, and LockResource casts it back.
HGLOBAL LoadResource(HMODULE, HRSRC resource) { return resource; }

LPVOID LockResource(HGLOBAL loaded) {
    return loaded ? const_cast<unsigned char*>(static_cast<const UiResource*>(loaded)->data) : nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource ? static_cast<DWORD>(reinterpret_cast<const UiResource*>(resource)->size) : 0;
}

// Nothing was allocated, and FALSE is this call's success value.
BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
    if (!buffer) return 0;
    LayerLock lock = Lock();
    if (!module) module = Program();
    const auto table = Modules().find(module);
    // Strings lie in blocks of 16 numbered from 1: id 100 is in block 7 at index 4.
    const UiResource* r = Lookup(module, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), RT_STRING);
    if (!r || table == Modules().end()) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    auto& strings = table->second.strings;
    auto cached = strings.find(id);
    if (cached == strings.end()) {
        // A block of 16 counted UTF-16 strings, read within its size.
        const unsigned char* p = r->data;
        const unsigned char* end = r->data + r->size;
        std::wstring text;
        for (UINT i = 0; i <= id % 16 && p + 2 <= end; ++i) {
            const WORD length = Word(p);
            p += 2;
            // A length that runs past the block ends the walk with empty text, which is cached and
            // reported as 0 like a missing string.
            if (static_cast<size_t>(end - p) < static_cast<size_t>(length) * 2) break;
            if (i == id % 16) {
                for (WORD k = 0; k < length; ++k) text += static_cast<wchar_t>(Word(p + 2 * k));
            }
            p += 2 * length;
        }
        cached = strings.emplace(id, std::move(text)).first;
    }
    const std::wstring& text = cached->second;
    if (text.empty()) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    // With size 0 the buffer is really a pointer variable. It receives the address of the cached
    // text, which stays put because map entries do not move.
    if (size == 0) {
        *reinterpret_cast<const wchar_t**>(buffer) = text.data();
        return static_cast<int>(text.size());
    }
    return CopyText(text, buffer, size);
}

HANDLE LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int width, int height, UINT flags) {
    LayerLock lock = Lock();
    // A numbered icon without a module is left to LoadIconW, called after the lock is released.
    if (type == IMAGE_ICON && !module && IS_INTRESOURCE(name)) {
        lock.unlock();
        return LoadIconW(nullptr, name);
    }
    const UiResource* r = Lookup(module, name, type == IMAGE_ICON ? RT_GROUP_ICON : RT_BITMAP);
    if (!r) {
        SetLastError(1814);
        return nullptr;
    }
    // Bitmaps keep their own dimensions; width, height and flags do not affect them.
    if (type == IMAGE_BITMAP) return MakeBitmap(*r);
    // Icons are square, so the larger side counts: 16x32 gives 32.
    int size = std::max(width, height);
    if (size == 0 && (flags & LR_DEFAULTSIZE)) size = GetSystemMetrics(SM_CXICON);
    if (flags & LR_SHARED) {
        if (!module) module = Program();
        auto& icons = Modules()[module].icons;
        const auto key = std::make_pair(r->id, size);
        // Shared requests for the same id and size return one handle. A failed decode is stored as
        // null too and is not tried again.
        if (!icons.count(key)) icons[key] = MakeIcon(*r, size);
        return icons[key];
    }
    return MakeIcon(*r, size);
}

HBITMAP LoadBitmapW(HINSTANCE module, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(module, name, IMAGE_BITMAP, 0, 0, 0));
}
