#include "Platform/BrowserEngine/SelectPopup.h"

#include <charconv>

#include "Core/Common/Utility/Hash.h"

namespace qvbrowser {

const char* SelectPopupScript() {
    return R"js(
  let popup = null;
  // The click after a press the list took, and the character after a key it
  // took (Enter or Space would open Chromium's own, unseen list).
  let swallowClick = false, swallowKey = false;
  const keys = {up: 38, down: 40, enter: 13, escape: 27, space: 32, f4: 115};
  const drawPopup = () => {
    const s = popup.select, r = popup.rect, row = popup.row;
    const canvas = document.createElement('canvas');
    canvas.width = r.w;
    canvas.height = r.h;
    const g = canvas.getContext('2d');
    g.font = popup.font;
    g.textBaseline = 'middle';
    g.fillStyle = popup.background;
    g.fillRect(0, 0, r.w, r.h);
    g.strokeStyle = '#767676';
    g.strokeRect(0.5, 0.5, r.w - 1, r.h - 1);
    for (let i = 0; i < s.options.length; i++) {
      const y = 1 + i * row;
      if (i === popup.index) {
        g.fillStyle = '#1e5ad2';
        g.fillRect(1, y, r.w - 2, row);
      }
      g.fillStyle = i === popup.index ? '#ffffff' : (s.options[i].disabled ? '#808080' : popup.color);
      g.fillText(s.options[i].text, 4, y + row / 2);
    }
    send('p1' + [r.x, r.y, r.w, r.h].join(',') + ',' + canvas.toDataURL('image/png').split(',')[1]);
  };
  const closePopup = () => {
    if (!popup) return;
    popup = null;
    send('p0');
  };
  const openPopup = (s) => {
    if (s.options.length === 0) return;
    const box = s.getBoundingClientRect();
    const style = getComputedStyle(s);
    const font = style.fontSize + ' ' + style.fontFamily;
    const measure = document.createElement('canvas').getContext('2d');
    measure.font = font;
    let wide = 0;
    for (const option of s.options) wide = Math.max(wide, Math.ceil(measure.measureText(option.text).width) + 10);
    const row = Math.max(16, Math.ceil(parseFloat(style.fontSize) * 1.4));
    // The select's own colours, white and black when it has no background.
    const clear = style.backgroundColor === 'rgba(0, 0, 0, 0)' || style.backgroundColor === 'transparent';
    popup = {select: s, index: Math.max(0, s.selectedIndex), row: row, font: font,
             background: clear ? '#ffffff' : style.backgroundColor, color: clear ? '#000000' : style.color,
             rect: {x: Math.round(box.left), y: Math.round(box.bottom), w: Math.max(Math.round(box.width), wide),
                    h: s.options.length * row + 2}};
    drawPopup();
  };
  const choose = (index) => {
    const s = popup.select;
    closePopup();
    if (index < 0 || index >= s.options.length || s.options[index].disabled || s.selectedIndex === index) return;
    s.selectedIndex = index;
    s.dispatchEvent(new Event('input', {bubbles: true}));
    s.dispatchEvent(new Event('change', {bubbles: true}));
  };
  const listable = (s) => s instanceof HTMLSelectElement && !s.multiple && s.size <= 1 && !s.disabled;
  window.addEventListener('mousedown', (e) => {
    if (popup) {
      const r = popup.rect;
      e.preventDefault();
      e.stopImmediatePropagation();
      swallowClick = true;
      if (e.clientX >= r.x && e.clientX < r.x + r.w && e.clientY >= r.y + 1 && e.clientY < r.y + r.h - 1) {
        choose(Math.floor((e.clientY - r.y - 1) / popup.row));
      } else {
        closePopup();
      }
      return;
    }
    const s = e.target instanceof Element ? e.target.closest('select') : null;
    if (e.button !== 0 || !listable(s)) return;
    e.preventDefault();
    s.focus();
    openPopup(s);
  }, true);
  window.addEventListener('click', (e) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  window.addEventListener('keydown', (e) => {
    swallowKey = false;
    if (!popup) {
      const s = document.activeElement;
      const opens = e.keyCode === keys.space || e.keyCode === keys.f4 || (e.altKey && e.keyCode === keys.down);
      if (opens && listable(s)) {
        e.preventDefault();
        e.stopImmediatePropagation();
        swallowKey = true;
        openPopup(s);
      }
      return;
    }
    swallowKey = true;
    const count = popup.select.options.length;
    if (e.keyCode === keys.down) {
      popup.index = Math.min(count - 1, popup.index + 1);
    } else if (e.keyCode === keys.up) {
      popup.index = Math.max(0, popup.index - 1);
    } else if (e.keyCode === keys.enter) {
      choose(popup.index);
    } else if (e.keyCode === keys.escape) {
      closePopup();
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    if (popup) drawPopup();
  }, true);
  window.addEventListener('keypress', (e) => {
    if (!popup && !swallowKey) return;
    swallowKey = false;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  window.addEventListener('scroll', closePopup, true);
  window.addEventListener('resize', closePopup);
  window.addEventListener('blur', closePopup);
)js";
}

namespace {

bool ReadInt(std::string_view& text, int* out) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    const auto result = std::from_chars(text.data(), text.data() + comma, *out);
    if (result.ec != std::errc() || result.ptr != text.data() + comma) return false;
    text.remove_prefix(comma + 1);
    return true;
}

}  // namespace

bool ParsePopupReport(std::string_view text, PopupReport* out) {
    if (text == "0") {
        *out = PopupReport();
        return true;
    }
    if (text.empty() || text[0] != '1') return false;
    text.remove_prefix(1);
    PopupReport report;
    report.shown = true;
    int x = 0, y = 0, width = 0, height = 0;
    if (!ReadInt(text, &x) || !ReadInt(text, &y) || !ReadInt(text, &width) || !ReadInt(text, &height)) return false;
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return false;
    if (x < -kMaxFrameSide || x > kMaxFrameSide || y < -kMaxFrameSide || y > kMaxFrameSide) return false;
    report.rect = CefRect(x, y, width, height);
    const std::string png = Base64Decode(std::string(text));
    if (!DecodePng(reinterpret_cast<const uint8_t*>(png.data()), png.size(), &report.picture)) return false;
    if (report.picture.width != width || report.picture.height != height) return false;
    *out = std::move(report);
    return true;
}

}  // namespace qvbrowser
