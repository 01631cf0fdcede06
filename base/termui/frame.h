// What a view draws: lines of styled text, with no terminal behind them, so
// a view can be compared with an exact answer in a test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv::termui {

// How a run of text looks. fg is a colour of the terminal's 16-colour
// palette (0-15), or kNoColour for the terminal's own foreground.
inline constexpr int kNoColour = -1;
struct Attr {
  int fg = kNoColour;
  bool bold = false;
  bool reverse = false;  // the text area's cursor
  bool operator==(const Attr&) const = default;
};

struct Span {
  std::string text;
  Attr attr;
  bool operator==(const Span&) const = default;
};

// One screen line; neighbouring spans of one look are merged, so two lines
// that look the same compare equal.
class Line {
 public:
  Line() = default;
  Line(std::string_view text, Attr attr = {}) { Add(text, attr); }  // NOLINT: implicit on purpose

  void Add(std::string_view text, Attr attr = {});
  void Add(const Line& other);
  const std::vector<Span>& Spans() const { return spans_; }
  // The text without its looks.
  std::string Text() const;
  // Display columns (wide characters count two).
  size_t Width() const;
  // The first `columns` columns; a wide character that would straddle the
  // edge is left out.
  Line Cut(size_t columns) const;
  bool operator==(const Line&) const = default;

 private:
  std::vector<Span> spans_;
};

// Styled text of several lines. Joining two frames works as joining their
// texts: the other frame's first line continues this one's last line.
class Frame {
 public:
  Frame() = default;
  Frame(std::vector<Line> lines) : lines_(std::move(lines)) {}  // NOLINT: implicit on purpose
  // Plain text: "\n" starts a new line.
  static Frame Of(std::string_view text, Attr attr = {});

  const std::vector<Line>& Lines() const { return lines_; }
  std::vector<Line>& Lines() { return lines_; }
  bool Empty() const { return lines_.empty(); }

  // Text joining (see above).
  Frame& Join(const Frame& other);
  // Puts other's lines under this one's.
  Frame& Below(const Frame& other);
  // The lines' texts joined by "\n".
  std::string Text() const;
  bool operator==(const Frame&) const = default;

 private:
  std::vector<Line> lines_;
};

}  // namespace hv::termui
