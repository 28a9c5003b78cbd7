/*
 * Draws and runs `<select>` lists inside the page with a script, and reads on the engine's side
 * the reports that script sends. The script holds at most one open list; opening it or pressing a
 * key in it draws it anew and sends its place and picture, and closing it sends a short notice.
 * ParsePopupReport takes a report apart from front to back, ReadInt removing one number and its
 * comma at a time, so that the picture is what remains. The form the script writes and the form
 * the parser reads must change together.
 */
#include "Platform/BrowserEngine/SelectPopup.h"

#include <charconv>

#include "Core/Common/Utility/Hash.h"

namespace qvbrowser {

// The list's geometry follows from font, view and option count. With a 16px font a row is max(16,
// ceil(22.4)) = 23 pixels; in a view 100 high ten options get floor(98 / 23) = 4 rows, so the
// height is 4 * 23 + 2 = 94, border included. For a select from y 10 to 30 the list fits neither
// below (30 + 94 > 100) nor above (10 - 94 < 0) and starts at 100 - 94 = 6. A press at y 53 then
// hits shown row (53 - 6 - 1) / 23 = 2, to which the first shown index is added.
const char* SelectPopupScript() {
    // In the script, choose closes the list before it fires `input` and `change`, so page handlers
    // run with no list open; picking the current or a disabled option fires nothing. The press
    // that opens the list has its default cancelled, which also stops the focus change, hence the
    // focus call. A press or key taken by the open list is kept from the page together with the
    // click or keypress that follows. Scroll is caught in the capture phase because an element's
    // scroll event does not bubble.
    return R"js(
  // The list's own copies of everything it calls, taken before any page
  // script runs: a page that replaces a prototype's function or accessor
  // changes nothing the list draws or reports. (The start-up script is
  // strict code, so a replaced function cannot reach the list's own ones
  // through `caller` either.) A getter of another interface's object
  // throws, which also tells a real select from anything else.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const own = (holder, name) => Object.getOwnPropertyDescriptor(holder, name);
  const method = (type, name) => uncurry(own(type.prototype, name).value);
  const getter = (type, name) => uncurry(own(type.prototype, name).get);
  const setter = (type, name) => uncurry(own(type.prototype, name).set);
  const windowGetter = (name) => uncurry((own(window, name) || own(Window.prototype, name)).get);
  const {max, min, round, ceil, floor} = Math;
  const toNumber = parseFloat, EventType = Event, doc = document;
  const computedStyle = uncurry(window.getComputedStyle);
  const viewWidth = windowGetter('innerWidth'), viewHeight = windowGetter('innerHeight');
  const cssValue = method(CSSStyleDeclaration, 'getPropertyValue');
  const createElement = method(Document, 'createElement'), activeElement = getter(Document, 'activeElement');
  const closest = method(Element, 'closest'), boundingBox = method(Element, 'getBoundingClientRect');
  const boxLeft = getter(DOMRectReadOnly, 'left'), boxTop = getter(DOMRectReadOnly, 'top');
  const boxBottom = getter(DOMRectReadOnly, 'bottom'), boxWidth = getter(DOMRectReadOnly, 'width');
  const focus = method(HTMLElement, 'focus'), dispatch = method(EventTarget, 'dispatchEvent');
  const optionCount = getter(HTMLSelectElement, 'length'), optionAt = method(HTMLSelectElement, 'item');
  const selectedIndex = getter(HTMLSelectElement, 'selectedIndex');
  const setSelectedIndex = setter(HTMLSelectElement, 'selectedIndex');
  const multiple = getter(HTMLSelectElement, 'multiple'), visibleRows = getter(HTMLSelectElement, 'size');
  const selectDisabled = getter(HTMLSelectElement, 'disabled');
  const optionText = getter(HTMLOptionElement, 'text'), optionDisabled = getter(HTMLOptionElement, 'disabled');
  const setCanvasWidth = setter(HTMLCanvasElement, 'width'), setCanvasHeight = setter(HTMLCanvasElement, 'height');
  const getContext = method(HTMLCanvasElement, 'getContext'), toDataURL = method(HTMLCanvasElement, 'toDataURL');
  const setFont = setter(CanvasRenderingContext2D, 'font');
  const setBaseline = setter(CanvasRenderingContext2D, 'textBaseline');
  const setFill = setter(CanvasRenderingContext2D, 'fillStyle');
  const setStroke = setter(CanvasRenderingContext2D, 'strokeStyle');
  const fillRect = method(CanvasRenderingContext2D, 'fillRect');
  const strokeRect = method(CanvasRenderingContext2D, 'strokeRect');
  const fillText = method(CanvasRenderingContext2D, 'fillText');
  const measureText = method(CanvasRenderingContext2D, 'measureText'), textWidth = getter(TextMetrics, 'width');
  const eventTarget = getter(Event, 'target'), preventDefault = method(Event, 'preventDefault');
  const stopImmediate = method(Event, 'stopImmediatePropagation');
  const clientX = getter(MouseEvent, 'clientX'), clientY = getter(MouseEvent, 'clientY');
  const button = getter(MouseEvent, 'button');
  const keyCode = getter(KeyboardEvent, 'keyCode'), altKey = getter(KeyboardEvent, 'altKey');
  const indexOf = uncurry(String.prototype.indexOf), slice = uncurry(String.prototype.slice);
  // Only what the person does reaches the list: a page's own events
  // (isTrusted false, which a page cannot change) neither open nor steer it.
  const trusted = (e) => e.isTrusted === true;
  const swallow = (e) => {
    preventDefault(e);
    stopImmediate(e);
  };

  let popup = null;
  // The click after a press the list took, and the character after a key it
  // took (Enter or Space would open Chromium's own, unseen list).
  let swallowClick = false, swallowKey = false;
  const keys = {up: 38, down: 40, enter: 13, escape: 27, space: 32, f4: 115};
  const drawPopup = () => {
    const s = popup.select, r = popup.rect, row = popup.row, count = optionCount(s);
    // The highlight stays among the rows shown.
    if (popup.index < popup.top) popup.top = popup.index;
    if (popup.index >= popup.top + popup.rows) popup.top = popup.index - popup.rows + 1;
    const canvas = createElement(doc, 'canvas');
    setCanvasWidth(canvas, r.w);
    setCanvasHeight(canvas, r.h);
    const g = getContext(canvas, '2d');
    setFont(g, popup.font);
    setBaseline(g, 'middle');
    setFill(g, popup.background);
    fillRect(g, 0, 0, r.w, r.h);
    setStroke(g, '#767676');
    strokeRect(g, 0.5, 0.5, r.w - 1, r.h - 1);
    for (let shown = 0; shown < popup.rows && popup.top + shown < count; shown++) {
      const i = popup.top + shown, option = optionAt(s, i), y = 1 + shown * row;
      if (i === popup.index) {
        setFill(g, '#1e5ad2');
        fillRect(g, 1, y, r.w - 2, row);
      }
      setFill(g, i === popup.index ? '#ffffff' : (optionDisabled(option) ? '#808080' : popup.color));
      fillText(g, optionText(option), 4, y + row / 2);
    }
    const picture = toDataURL(canvas, 'image/png');
    send('p1' + r.x + ',' + r.y + ',' + r.w + ',' + r.h + ',' + slice(picture, indexOf(picture, ',') + 1));
  };
  const closePopup = () => {
    if (!popup) return;
    popup = null;
    send('p0');
  };
  const openPopup = (s) => {
    const count = optionCount(s);
    if (count === 0) return;
    const box = boundingBox(s);
    const style = computedStyle(window, s);
    const fontSize = cssValue(style, 'font-size');
    const font = fontSize + ' ' + cssValue(style, 'font-family');
    const measure = getContext(createElement(doc, 'canvas'), '2d');
    setFont(measure, font);
    let wide = 0;
    for (let i = 0; i < count; i++) {
      wide = max(wide, ceil(textWidth(measureText(measure, optionText(optionAt(s, i))))) + 10);
    }
    const row = max(16, ceil(toNumber(fontSize) * 1.4));
    // The select's own colours, white and black when it has no background.
    const background = cssValue(style, 'background-color');
    const clear = background === 'rgba(0, 0, 0, 0)' || background === 'transparent';
    // The list lies inside the view: below the select, else above it,
    // else as low as it fits, with as many rows as there is room for.
    const viewW = viewWidth(window), viewH = viewHeight(window);
    if (viewW < 1 || viewH < 3) return;
    const rows = max(1, min(count, floor((viewH - 2) / row)));
    const w = min(max(round(boxWidth(box)), wide), viewW), h = min(rows * row + 2, viewH);
    let y = round(boxBottom(box));
    if (y + h > viewH) y = round(boxTop(box)) - h >= 0 ? round(boxTop(box)) - h : max(0, viewH - h);
    const x = max(0, min(round(boxLeft(box)), viewW - w));
    popup = {select: s, index: max(0, selectedIndex(s)), top: 0, rows: rows, row: row, font: font,
             background: clear ? '#ffffff' : background, color: clear ? '#000000' : cssValue(style, 'color'),
             rect: {x: x, y: y, w: w, h: h}};
    drawPopup();
  };
  const choose = (index) => {
    const s = popup.select;
    closePopup();
    if (index < 0 || index >= optionCount(s) || optionDisabled(optionAt(s, index)) || selectedIndex(s) === index) {
      return;
    }
    setSelectedIndex(s, index);
    dispatch(s, new EventType('input', {bubbles: true}));
    dispatch(s, new EventType('change', {bubbles: true}));
  };
  // A single-line select that is enabled; null for anything else.
  const listable = (node) => {
    try {
      return !multiple(node) && visibleRows(node) <= 1 && !selectDisabled(node) ? node : null;
    } catch (error) {
      return null;
    }
  };
  const selectAt = (node) => {
    try {
      return listable(closest(node, 'select'));
    } catch (error) {
      return null;
    }
  };
  window.addEventListener('mousedown', (e) => {
    if (!trusted(e)) return;
    if (popup) {
      const r = popup.rect, x = clientX(e), y = clientY(e);
      swallow(e);
      swallowClick = true;
      if (x >= r.x && x < r.x + r.w && y >= r.y + 1 && y < r.y + r.h - 1) {
        choose(popup.top + floor((y - r.y - 1) / popup.row));
      } else {
        closePopup();
      }
      return;
    }
    const s = button(e) === 0 ? selectAt(eventTarget(e)) : null;
    if (!s) return;
    preventDefault(e);
    focus(s);
    openPopup(s);
  }, true);
  window.addEventListener('click', (e) => {
    if (!swallowClick || !trusted(e)) return;
    swallowClick = false;
    swallow(e);
  }, true);
  window.addEventListener('keydown', (e) => {
    if (!trusted(e)) return;
    swallowKey = false;
    const key = keyCode(e);
    if (!popup) {
      const opens = key === keys.space || key === keys.f4 || (altKey(e) && key === keys.down);
      const s = opens ? listable(activeElement(doc)) : null;
      if (s) {
        swallow(e);
        swallowKey = true;
        openPopup(s);
      }
      return;
    }
    swallowKey = true;
    const count = optionCount(popup.select);
    if (key === keys.down) {
      popup.index = min(count - 1, popup.index + 1);
    } else if (key === keys.up) {
      popup.index = max(0, popup.index - 1);
    } else if (key === keys.enter) {
      choose(popup.index);
    } else if (key === keys.escape) {
      closePopup();
    }
    swallow(e);
    if (popup) drawPopup();
  }, true);
  window.addEventListener('keypress', (e) => {
    if (!trusted(e) || (!popup && !swallowKey)) return;
    swallowKey = false;
    swallow(e);
  }, true);
  window.addEventListener('scroll', closePopup, true);
  window.addEventListener('resize', closePopup);
  window.addEventListener('blur', closePopup);
)js";
}

namespace {

// Takes one decimal integer and the comma after it off the front of `text`: "12,34," gives 12 and
// leaves "34,". On false `text` is unchanged, but `*out` may already hold the digits before a
// stray character, so the caller must drop the values.
bool ReadInt(std::string_view& text, int* out) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    // The range ends at the comma, so no terminating NUL is needed. from_chars takes a minus sign
    // but no leading space or plus sign.
    const auto result = std::from_chars(text.data(), text.data() + comma, *out);
    // An empty field or a number too big for int sets ec; the pointer test refuses a number with
    // something behind it, such as "12a,".
    if (result.ec != std::errc() || result.ptr != text.data() + comma) return false;
    text.remove_prefix(comma + 1);
    return true;
}

}  // namespace

// `*out` is written only on success, so a refused report leaves the caller's value as it was. The
// script sends a `p` in front of each report; the text here starts after it, with the 0 or 1.
bool ParsePopupReport(std::string_view text, const CefRect& view, PopupReport* out) {
    // Compared whole, so "0" with anything behind it falls through to the next test and is
    // refused.
    if (text == "0") {
        *out = PopupReport();
        return true;
    }
    if (text.empty() || text[0] != '1') return false;
    // The marker stands right against x, with no comma between: "110,20,80,36," is the marker 1,
    // then x 10, y 20, width 80 and height 36.
    text.remove_prefix(1);
    PopupReport report;
    report.shown = true;
    int x = 0, y = 0, width = 0, height = 0;
    // The calls run left to right and stop at the first failure. Each moves `text` on, so their
    // order is the order of the fields.
    if (!ReadInt(text, &x) || !ReadInt(text, &y) || !ReadInt(text, &width) || !ReadInt(text, &height)) return false;
    // The list is never larger than the view it lies in.
    if (width <= 0 || height <= 0 || width > view.width || height > view.height) return false;
    // Unlike the sizes, x and y may be negative. They are held to a fixed range, not to the view.
    if (x < -kMaxFrameSide || x > kMaxFrameSide || y < -kMaxFrameSide || y > kMaxFrameSide) return false;
    report.rect = CefRect(x, y, width, height);
    // After the fourth comma only the picture is left; the script has already cut off the data
    // URL's head up to its comma.
    const std::string png = Base64Decode(std::string(text));
    // The size asked for here has passed the checks above, so they must stay ahead of the
    // decoding.
    if (!DecodePngOfSize(reinterpret_cast<const uint8_t*>(png.data()), png.size(), width, height, &report.picture)) {
        return false;
    }
    *out = std::move(report);
    return true;
}

}  // namespace qvbrowser
