// Styles: a 16-colour foreground, bold, and a fixed width that wraps words
// and pads every line to that width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/termui/frame.h"

namespace hv::termui {

// Wrapping at `width` columns: words stay whole where they fit on a line;
// a word wider than the line is broken between characters; the blanks at a
// break are dropped; "\n" always breaks; a tab is four blanks. Widths are
// display columns, so wide characters count two and combining marks none.
// `firstWidth` (when not 0) is the room on the first line, which something
// else already started.
std::vector<std::string> Wrap(std::string_view text, size_t width, size_t firstWidth = 0);

// Pads `s` with blanks to `width` columns (never cuts).
std::string Pad(std::string_view s, size_t width);

class Style {
 public:
  Style& Foreground(int colour) {
    attr_.fg = colour;
    return *this;
  }
  Style& Bold(bool on = true) {
    attr_.bold = on;
    return *this;
  }
  // 0: no width (the text is drawn as it is, one line per "\n").
  Style& Width(size_t columns) {
    width_ = columns;
    return *this;
  }
  const Attr& Look() const { return attr_; }
  size_t GetWidth() const { return width_; }

  // The text in this style; with a width, wrapped and padded (the first
  // line to `firstWidth` when given, see Wrap).
  Frame Render(std::string_view text, size_t firstWidth = 0) const;
  // The same text with this style's looks laid over every span: a style
  // applied to what another style drew.
  Frame Apply(const Frame& drawn) const;

 private:
  Attr attr_;
  size_t width_ = 0;
};

}  // namespace hv::termui
