// Fonts and text: faces from memory first, then fontconfig; Cairo with
// FreeType at 96 dpi, grey antialiasing, slight hinting and whole-pixel
// advances.

#include "Platform/WinCompat/ui/GdiInternal.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvui {
namespace {

// A face the layer opened: its FreeType face (and, for a face from memory,
// the bytes it reads) and the Cairo face over it.
struct Face {
    // Drops only this object's reference to the Cairo face. The FreeType face is not closed here,
    // because a scaled font may still draw with it; the clean-up set in OpenFace does that.
    ~Face() {
        if (cairo) cairo_font_face_destroy(cairo);
    }
    FT_Face ft = nullptr;
    cairo_font_face_t* cairo = nullptr;
    std::shared_ptr<std::vector<unsigned char>> bytes;
    std::string family;
    bool bold = false;
    bool italic = false;
    uintptr_t memoryHandle = 0;  // the AddFontMemResourceEx registration
};

// What all fonts share. memoryFaces holds the newest face first, and FromMemory relies on that
// order for ties. Registration numbers start at 1, so the 0 of a face from a file never matches
// one.
struct FontState {
    FT_Library library = nullptr;
    std::vector<std::shared_ptr<Face>> memoryFaces;
    std::map<std::string, std::shared_ptr<Face>> fileFaces;  // "file#index"
    std::map<GdiObject*, std::shared_ptr<Face>> used;        // keeps a font's face alive
    uintptr_t nextMemoryHandle = 1;
};

// Never destroyed, like the object table whose fonts refer to it.
FontState& Fonts() {
    static FontState* state = [] {
        auto* s = new FontState;
        FT_Init_FreeType(&s->library);
        return s;
    }();
    return *state;
}

// Cairo tells user data apart by the key's address, so this must stay one object; its contents do
// not matter.
const cairo_user_data_key_t kFaceKey{};

// What a Cairo face needs until its last scaled font is gone: the FreeType
// face and the bytes it reads.
struct FaceLife {
    FT_Face ft;
    std::shared_ptr<std::vector<unsigned char>> bytes;
};

// The sizes are compared first because std::equal reads as many bytes from b as a has. The casts
// keep bytes of 0x80 and above from reaching tolower as negative values, which it does not allow.
bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The Windows dialog faces are DejaVu Sans here.
std::string FamilyFor(const LOGFONTW& font) {
    std::string name = Utf8From(font.lfFaceName, std::wcslen(font.lfFaceName));
    for (const char* alias : {"MS Shell Dlg", "MS Shell Dlg 2", "MS Sans Serif", "Tahoma", "Segoe UI", ""}) {
        if (SameNoCase(name, alias)) return "DejaVu Sans";
    }
    return name;
}

// Takes ownership of `ft`. `bytes` is the memory the face reads, or null for a face from a file.
// The caller must not close the face itself.
std::shared_ptr<Face> OpenFace(FT_Face ft, std::shared_ptr<std::vector<unsigned char>> bytes) {
    auto face = std::make_shared<Face>();
    face->ft = ft;
    face->bytes = bytes;
    face->cairo = cairo_ft_font_face_create_for_ft_face(ft, 0);
    // Runs when the last reference to the Cairo face goes, which may be after the Face object is
    // gone, since scaled fonts hold references too. FT_Done_Face comes before the delete, as the
    // delete may free the bytes that the face still reads.
    cairo_font_face_set_user_data(face->cairo, &kFaceKey, new FaceLife{ft, std::move(bytes)}, [](void* data) {
        auto* life = static_cast<FaceLife*>(data);
        FT_Done_Face(life->ft);
        delete life;
    });
    face->family = ft->family_name ? ft->family_name : "";
    face->bold = (ft->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    face->italic = (ft->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    return face;
}

// Picks the best style among the faces of one family, or null when none has the name. A matching
// name is enough: a face with neither style right scores 0, which still beats the starting -1, so
// fontconfig is then not asked.
std::shared_ptr<Face> FromMemory(const std::string& family, bool bold, bool italic) {
    std::shared_ptr<Face> best;
    int bestScore = -1;
    for (const auto& face : Fonts().memoryFaces) {
        if (!SameNoCase(face->family, family)) continue;
        // Weight counts more than slant: for bold italic, a bold upright face scores 2 and a
        // regular italic one 1. Only a higher score replaces the choice, so among equals the face
        // registered last wins.
        const int score = (face->bold == bold ? 2 : 0) + (face->italic == italic ? 1 : 0);
        if (score > bestScore) {
            best = face;
            bestScore = score;
        }
    }
    return best;
}

// Asks fontconfig for its closest match, which may be of another family when the wanted one is not
// installed. Null means that nothing matched or the file could not be opened.
std::shared_ptr<Face> FromFontconfig(const std::string& family, bool bold, bool italic) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    std::shared_ptr<Face> face;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        // One file can hold several faces, so the index is part of the key.
        const std::string key = std::string(reinterpret_cast<const char*>(file)) + "#" + std::to_string(index);
        // A reference into the map: a face opened below is stored for the next request, while a
        // failed opening leaves a null entry and is tried again.
        auto& cached = Fonts().fileFaces[key];
        if (!cached) {
            FT_Face ft = nullptr;
            if (FT_New_Face(Fonts().library, reinterpret_cast<const char*>(file), index, &ft) == 0) cached = OpenFace(ft, nullptr);
        }
        face = cached;
    }
    // `file` points into the match, so the match can go only after the key is built and the file
    // opened.
    FcPatternDestroy(match);
    return face;
}

std::shared_ptr<Face> FaceFor(const LOGFONTW& font) {
    const std::string family = FamilyFor(font);
    // Every weight comes down to two: 500 asks for a regular face, 600 and 700 for a bold one.
    const bool bold = font.lfWeight >= 600;
    const bool italic = font.lfItalic != 0;
    if (auto face = FromMemory(family, bold, italic)) return face;
    if (auto face = FromFontconfig(family, bold, italic)) return face;
    // No configuration at all: any face from memory still draws.
    if (!Fonts().memoryFaces.empty()) return Fonts().memoryFaces.front();
    return nullptr;
}

cairo_font_options_t* Options() {
    static cairo_font_options_t* options = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
        // Rounds the advances to whole pixels, so that the widths measured for parts of a line
        // agree with where its glyphs are drawn.
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        return o;
    }();
    return options;
}

// The em size in pixels: a negative height is the em, a positive one the
// cell (ascent and descent).
double EmSize(const LOGFONTW& font, FT_Face ft) {
    if (font.lfHeight < 0) return -font.lfHeight;
    if (font.lfHeight == 0) return 11;
    // FreeType gives the descender as a negative number below the baseline, so subtracting adds
    // the two. With ascender 1900, descender -500 and 2048 units per em, a cell height of 24 gives
    // 24 * 2048 / 2400 = 20.48 pixels.
    const double cell = static_cast<double>(ft->ascender - ft->descender);
    return cell > 0 ? font.lfHeight * ft->units_per_EM / cell : font.lfHeight;
}

struct Measured {
    std::wstring text;
    double width = 0;
};

std::string Utf8(const std::wstring& text) { return Utf8From(text.data(), text.size()); }

// The advance width, which counts blanks at the end as well, not the extent of the ink. Layout
// calls it with the start of a line to find where to break or cut.
double Width(cairo_scaled_font_t* font, const std::wstring& text) {
    if (text.empty() || !font) return 0;
    cairo_text_extents_t extents;
    cairo_scaled_font_text_extents(font, Utf8(text).c_str(), &extents);
    return extents.x_advance;
}

struct Metrics {
    int ascent = 0;
    int descent = 0;
    int height = 0;
};

// Ascent and descent are rounded one by one and then added, so the height always equals their sum:
// 14.4 and 3.4 give 14 + 3 = 17, though 17.8 would round to 18. A null font gives zeros.
Metrics MetricsOf(cairo_scaled_font_t* font) {
    Metrics m;
    if (!font) return m;
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(font, &extents);
    m.ascent = static_cast<int>(std::lround(extents.ascent));
    m.descent = static_cast<int>(std::lround(extents.descent));
    m.height = m.ascent + m.descent;
    return m;
}

// A line's glyphs, turned from its text once for both measuring and
// drawing; placed from (0, 0) on the baseline.
class GlyphRun {
public:
    // With a null array and a count of 0 passed in, Cairo allocates the glyphs itself, and the
    // destructor frees them. A null font or an empty text leaves an empty run of width 0.
    GlyphRun(cairo_scaled_font_t* font, const std::wstring& text) {
        if (!font || text.empty()) return;
        const std::string utf8 = Utf8(text);
        if (cairo_scaled_font_text_to_glyphs(font, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &m_glyphs,
                                             &m_count, nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
            // Leaves the run empty, so that Show draws nothing and the destructor has nothing to
            // free.
            m_glyphs = nullptr;
            m_count = 0;
            return;
        }
        cairo_text_extents_t extents;
        cairo_scaled_font_glyph_extents(font, m_glyphs, m_count, &extents);
        m_width = extents.x_advance;
    }
    ~GlyphRun() { cairo_glyph_free(m_glyphs); }
    // Two copies would free the same glyph array.
    GlyphRun(const GlyphRun&) = delete;
    GlyphRun& operator=(const GlyphRun&) = delete;

    double Width() const { return m_width; }
    // Draws the glyphs with their origin at (x, y).
    void Show(cairo_t* cr, double x, double y) const {
        if (m_count == 0) return;
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_show_glyphs(cr, m_glyphs, m_count);
        cairo_restore(cr);
    }

private:
    cairo_glyph_t* m_glyphs = nullptr;
    int m_count = 0;
    double m_width = 0;
};

// Draws one line of text with its top left at (x, y) in DC coordinates.
void DrawLine(const Target& target, const DcState& state, cairo_scaled_font_t* font, int x, int y,
              const std::wstring& text, const GlyphRun& run, const RECT* clip, int underlineIndex) {
    // `run` must be made from the same font and text. The text is still needed to place the
    // underline, as the run does not keep which glyph belongs to which character.
    const Metrics m = MetricsOf(font);
    const int width = static_cast<int>(std::lround(run.Width()));
    cairo_t* cr = MakeCairo(target);
    if (clip) {
        cairo_rectangle(cr, clip->left, clip->top, clip->right - clip->left, clip->bottom - clip->top);
        cairo_clip(cr);
    }
    // Only the line's own box is filled, and before the glyphs, which it would otherwise cover.
    if (state.bkMode == OPAQUE) {
        SetSourceColor(cr, state.bkColor);
        cairo_rectangle(cr, x, y, width, m.height);
        cairo_fill(cr);
    }
    SetSourceColor(cr, state.textColor);
    cairo_set_scaled_font(cr, font);
    // Cairo places glyphs by their baseline, while y is the top of the line, so the ascent is
    // added.
    run.Show(cr, x, y + m.ascent);
    if (underlineIndex >= 0 && underlineIndex < static_cast<int>(text.size())) {
        // The underlined character spans from the width of the text before it to the width with it
        // included. The bar is one pixel high, in the row that starts one pixel below the
        // baseline.
        const double start = Width(font, text.substr(0, static_cast<size_t>(underlineIndex)));
        const double end = Width(font, text.substr(0, static_cast<size_t>(underlineIndex) + 1));
        cairo_rectangle(cr, x + std::floor(start), y + m.ascent + 1, std::ceil(end) - std::floor(start), 1);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    // The area reported is the line's box, cut to the clip while both are in DC coordinates and
    // only then moved by the target's origin.
    RECT area{x, y, x + width, y + m.height};
    if (clip) IntersectRect(&area, &area, clip);
    OffsetRect(&area, target.originX, target.originY);
    Drawn(target, area);
}

// One laid-out line; `underline` is an index into this line's own text, or -1 for none.
struct Line {
    std::wstring text;
    int underline = -1;
};

// Splits the text into lines by its breaks and, with DT_WORDBREAK, at blanks
// to fit `width`; handles the "&" prefix.
std::vector<Line> Layout(cairo_scaled_font_t* font, const std::wstring& input, UINT format, int width) {
    std::wstring text;
    int underline = -1;
    if (format & DT_NOPREFIX) {
        text = input;
    } else {
        for (size_t i = 0; i < input.size(); ++i) {
            // A "&" is dropped and the character after it kept, whatever it is, so "&&" gives one
            // "&". Only the first marked character is underlined: "Save &As" becomes "Save As"
            // with index 5. A "&" at the very end disappears.
            if (input[i] == L'&' && i + 1 < input.size()) {
                ++i;
                if (input[i] != L'&' && underline < 0) underline = static_cast<int>(text.size());
            } else if (input[i] == L'&') {
                continue;
            }
            text += input[i];
        }
        // DT_HIDEPREFIX still removes the "&" signs and only leaves out the underline.
        if (format & DT_HIDEPREFIX) underline = -1;
    }
    std::vector<Line> lines;
    std::vector<std::pair<std::wstring, size_t>> paragraphs;  // text and its offset
    if (format & DT_SINGLELINE) {
        std::wstring single;
        // Each break becomes one blank, so the text keeps its length and the underline index stays
        // right.
        for (wchar_t c : text) single += (c == L'\r' || c == L'\n') ? L' ' : c;
        paragraphs.emplace_back(single, 0);
    } else {
        size_t start = 0;
        // Runs one step past the last character to close the last paragraph, so an empty text
        // still gives one empty paragraph.
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == L'\n' || text[i] == L'\r') {
                paragraphs.emplace_back(text.substr(start, i - start), start);
                // "\r\n" counts as one break: in "a\r\nb" the second character is skipped and the
                // next paragraph starts at offset 3. A "\r" or "\n" alone also breaks.
                if (i < text.size() && text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
                start = i + 1;
            }
        }
    }
    for (const auto& [paragraph, offset] : paragraphs) {
        const bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
        size_t begin = 0;
        // The test comes last so that an empty paragraph still yields a line and takes up its
        // height.
        do {
            size_t end = paragraph.size();
            if (wrap && Width(font, paragraph.substr(begin)) > width) {
                // The longest run of whole words that fits; a word wider than the
                // line stands alone.
                size_t fit = std::wstring::npos;
                // Tries each word end in turn. If "one two" fits but "one two three" does not, fit
                // goes from 3 to 7 and the loop stops at 13; the line then ends at 7.
                for (size_t i = begin; i <= paragraph.size(); ++i) {
                    if (i < paragraph.size() && paragraph[i] != L' ') continue;
                    if (Width(font, paragraph.substr(begin, i - begin)) > width) break;
                    fit = i;
                }
                // Not even the first word fits, so the line runs to the next blank or the
                // paragraph's end. This also keeps the outer loop moving forward.
                if (fit == std::wstring::npos) {
                    fit = paragraph.find(L' ', begin);
                    if (fit == std::wstring::npos) fit = paragraph.size();
                }
                end = fit;
            }
            Line line;
            line.text = paragraph.substr(begin, end - begin);
            // Turns the index within the whole text into one within this line. For "one &two"
            // broken after "one", the index 4 less the second line's start of 4 gives 0.
            const int at = underline - static_cast<int>(offset + begin);
            if (underline >= 0 && at >= 0 && at < static_cast<int>(line.text.size())) line.underline = at;
            lines.push_back(line);
            // The blanks at the break belong to neither line, so the next line starts with a word.
            begin = end;
            while (begin < paragraph.size() && paragraph[begin] == L' ') ++begin;
        } while (begin < paragraph.size());
    }
    if (format & DT_END_ELLIPSIS) {
        // Every line that is too wide is cut, not just the last. Characters go from the end until
        // the rest fits together with "..."; if nothing fits, the dots stand alone. An underline
        // at or after the cut is dropped.
        for (Line& line : lines) {
            if (Width(font, line.text) <= width) continue;
            std::wstring cut = line.text;
            while (!cut.empty() && Width(font, cut + L"...") > width) cut.pop_back();
            line.text = cut + L"...";
            if (line.underline >= static_cast<int>(cut.size())) line.underline = -1;
        }
    }
    return lines;
}

}  // namespace

// Makes the Cairo font on first use and keeps it in the object, so later calls are cheap and do
// not look at logFont again. It changes the shared state of Fonts() without locking, so callers
// hold the layer's lock, as the functions below do. The result belongs to the font object: callers
// must not destroy it. Null when no face was found, and the search is then repeated next time.
cairo_scaled_font_t* ScaledFont(GdiObject* font) {
    if (!font) return nullptr;
    if (font->scaledFont) return font->scaledFont;
    std::shared_ptr<Face> face = FaceFor(font->logFont);
    if (!face) return nullptr;
    const double em = EmSize(font->logFont, face->ft);
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, em, em);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    font->scaledFont = cairo_scaled_font_create(face->cairo, &matrix, &identity, Options());
    // Keeps the Face for as long as the font uses it, even after RemoveFontMemResourceEx has taken
    // it out of the list.
    Fonts().used[font] = face;
    return font->scaledFont;
}

// Must run before the object's memory goes: the map is keyed by its address, and an entry left
// behind could be taken for that of a later object. Clearing the pointer makes a second call
// harmless.
void DestroyFontData(GdiObject* font) {
    if (font->scaledFont) cairo_scaled_font_destroy(font->scaledFont);
    font->scaledFont = nullptr;
    Fonts().used.erase(font);
}

}  // namespace qvui

using namespace qvui;

HANDLE AddFontMemResourceEx(void* data, DWORD size, void*, DWORD* count) {
    if (count) *count = 0;
    if (!data || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LayerLock lock = Lock();
    FontState& fonts = Fonts();
    // FreeType reads a memory face from its buffer for as long as the face is open. The copy lets
    // the caller free its data after the call, and all faces of the data share it.
    auto bytes = std::make_shared<std::vector<unsigned char>>(static_cast<unsigned char*>(data),
                                                              static_cast<unsigned char*>(data) + size);
    const uintptr_t handle = fonts.nextMemoryHandle++;
    DWORD faces = 0;
    // A font collection holds several faces, so each index is opened until the count is reached or
    // one fails. Faces opened before a failure stay registered.
    for (FT_Long index = 0;; ++index) {
        FT_Face ft = nullptr;
        if (FT_New_Memory_Face(fonts.library, bytes->data(), static_cast<FT_Long>(bytes->size()), index, &ft) != 0) break;
        const FT_Long total = ft->num_faces;
        std::shared_ptr<Face> face = OpenFace(ft, bytes);
        face->memoryHandle = handle;
        // Goes to the front, so that a later registration wins over an earlier one with the same
        // family and style.
        fonts.memoryFaces.insert(fonts.memoryFaces.begin(), face);
        ++faces;
        if (index + 1 >= total) break;
    }
    if (faces == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (count) *count = faces;
    // Shifted like the monitor handles: the first registration gives 0x10. RemoveFontMemResourceEx
    // shifts it back.
    return reinterpret_cast<HANDLE>(handle << 4);
}

BOOL RemoveFontMemResourceEx(HANDLE handle) {
    LayerLock lock = Lock();
    auto& faces = Fonts().memoryFaces;
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle) >> 4;
    const auto before = faces.size();
    // Removes every face of the registration at once. Fonts already made keep drawing, as they
    // hold the face themselves; only new lookups no longer find it. FALSE when the handle matched
    // nothing.
    faces.erase(std::remove_if(faces.begin(), faces.end(),
                               [value](const std::shared_ptr<Face>& f) { return f->memoryHandle == value; }),
                faces.end());
    return faces.size() != before ? TRUE : FALSE;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* metrics) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc || !metrics) return FALSE;
    cairo_scaled_font_t* font = ScaledFont(dc->state.font);
    if (!font) return FALSE;
    const Metrics m = MetricsOf(font);
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(font, &extents);
    const LOGFONTW& logFont = dc->state.font->logFont;
    *metrics = TEXTMETRICW{};
    metrics->tmHeight = m.height;
    metrics->tmAscent = m.ascent;
    metrics->tmDescent = m.descent;
    // A negative lfHeight names the em, and what the line has beyond it is internal leading: -16
    // with a height of 19 gives 3. Otherwise the whole height is used and the leading is 0.
    const double em = logFont.lfHeight < 0 ? -logFont.lfHeight : m.height;
    metrics->tmInternalLeading = std::max<LONG>(0, m.height - static_cast<LONG>(std::lround(em)));
    metrics->tmAveCharWidth = static_cast<LONG>(std::lround(Width(font, L"x")));
    metrics->tmMaxCharWidth = static_cast<LONG>(std::lround(extents.max_x_advance));
    metrics->tmWeight = logFont.lfWeight ? logFont.lfWeight : FW_NORMAL;
    metrics->tmItalic = logFont.lfItalic;
    metrics->tmUnderlined = logFont.lfUnderline;
    metrics->tmStruckOut = logFont.lfStrikeOut;
    metrics->tmCharSet = logFont.lfCharSet;
    metrics->tmPitchAndFamily = 0x06;  // a variable-pitch vector TrueType face
    metrics->tmFirstChar = 0x20;
    metrics->tmLastChar = 0xFFFC;
    metrics->tmDefaultChar = 0x1F;
    metrics->tmBreakChar = 0x20;
    metrics->tmDigitizedAspectX = metrics->tmDigitizedAspectY = 96;
    return TRUE;
}

// The height is always that of a full line of the font, whatever the text, so an empty text has
// width 0 but still a height. A null text is accepted only with a count of 0.
BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, SIZE* size) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc || !size || count < 0 || (!text && count > 0)) return FALSE;
    cairo_scaled_font_t* font = ScaledFont(dc->state.font);
    if (!font) return FALSE;
    size->cx = static_cast<LONG>(std::lround(Width(font, std::wstring(text ? text : L"", static_cast<size_t>(count)))));
    size->cy = MetricsOf(font).height;
    return TRUE;
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const int*) {
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc) return FALSE;
    Target target;
    // Having nothing to draw on is not an error for the caller.
    if (!Resolve(*dc, &target)) return TRUE;
    if ((options & ETO_OPAQUE) && rect) {
        cairo_t* cr = MakeCairo(target);
        SetSourceColor(cr, dc->state.bkColor);
        cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
        cairo_fill(cr);
        cairo_destroy(cr);
        RECT area = *rect;
        OffsetRect(&area, target.originX, target.originY);
        Drawn(target, area);
    }
    cairo_scaled_font_t* font = ScaledFont(dc->state.font);
    if (!font || !text || count == 0) return TRUE;
    // A copy, because the rectangle is already painted: DrawLine must not paint a background of
    // its own, and the DC's own mode has to stay as it was.
    DcState state = dc->state;
    if (options & ETO_OPAQUE) state.bkMode = TRANSPARENT;
    const std::wstring line(text, count);
    DrawLine(target, state, font, x, y, line, GlyphRun(font, line), (options & ETO_CLIPPED) ? rect : nullptr, -1);
    return TRUE;
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
    // Refused before the cast, which would turn a negative count into a huge one.
    if (count < 0) return FALSE;
    return ExtTextOutW(hdc, x, y, 0, nullptr, text, static_cast<UINT>(count), nullptr);
}

// Layout splits the text, then each line is aligned and drawn on its own. Returns the height of
// all lines, also when there is no target to draw on.
int DrawTextW(HDC hdc, LPCWSTR text, int count, RECT* rect, UINT format) {
    if (!text || !rect) return 0;
    LayerLock lock = Lock();
    DeviceContext* dc = FindDc(hdc);
    if (!dc) return 0;
    cairo_scaled_font_t* font = ScaledFont(dc->state.font);
    if (!font) return 0;
    // A negative count means that the text ends at its null character; otherwise exactly `count`
    // characters are read.
    const std::wstring input = count < 0 ? std::wstring(text) : std::wstring(text, static_cast<size_t>(count));
    const int lineHeight = MetricsOf(font).height;
    const std::vector<Line> lines = Layout(font, input, format, rect->right - rect->left);
    const int height = lineHeight * static_cast<int>(lines.size());
    // Measures only: the rectangle is changed and nothing is drawn, so no target is needed. The
    // top left corner stays where it is.
    if (format & DT_CALCRECT) {
        double widest = 0;
        for (const Line& line : lines) widest = std::max(widest, Width(font, line.text));
        if (!(format & DT_WORDBREAK) || lines.size() > 1 || widest < rect->right - rect->left) {
            rect->right = rect->left + static_cast<LONG>(std::lround(widest));
        }
        rect->bottom = rect->top + height;
        return height;
    }
    Target target;
    if (!Resolve(*dc, &target)) return height;
    int y = rect->top;
    // Vertical alignment applies to single-line text only; other text starts at the top. A line of
    // 17 in a rectangle 30 high starts (30 - 17) / 2 = 6 pixels down. With both flags set,
    // DT_BOTTOM wins.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
        if (format & DT_BOTTOM) y = rect->bottom - lineHeight;
    }
    const RECT* clip = (format & DT_NOCLIP) ? nullptr : rect;
    for (const Line& line : lines) {
        // One run serves both the alignment and the drawing, so the line is placed by the width it
        // is drawn with.
        const GlyphRun run(font, line.text);
        const int width = static_cast<int>(std::lround(run.Width()));
        int x = rect->left;
        // Each line is aligned by its own width: 41 pixels in 100 start at 29. DT_RIGHT wins over
        // DT_CENTER when both are set.
        if (format & DT_CENTER) x = rect->left + (rect->right - rect->left - width) / 2;
        if (format & DT_RIGHT) x = rect->right - width;
        DrawLine(target, dc->state, font, x, y, line.text, run, clip, line.underline);
        y += lineHeight;
    }
    return height;
}

SIZE UiDialogBaseUnits(HFONT handle) {
    LayerLock lock = Lock();
    GdiObject* object = FindObject(handle, GdiKind::Font);
    // A handle that is not a font, null included, measures the default GUI font instead.
    if (!object) object = StockObject(DEFAULT_GUI_FONT);
    cairo_scaled_font_t* font = ScaledFont(object);
    if (!font) return SIZE{0, 0};
    const double letters = Width(font, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const LONG width = static_cast<LONG>(std::lround(letters));
    // Adding 26, half of 52, rounds to the nearest whole number: a total of 370 gives 396 / 52 =
    // 7, and 390 gives 416 / 52 = 8.
    return SIZE{(width + 26) / 52, MetricsOf(font).height};
}
