/*
 * Turns text into styled frames. Render wraps the text to the style's width, pads the lines with
 * blanks and gives them the style's look, while Apply lays the look over a finished frame without
 * wrapping it again. Wrapping is one pass over alternating runs of blanks and of other characters,
 * measured in display columns rather than bytes.
 */
#include "base/termui/style.h"

#include "base/text/text.h"

namespace hv::termui {
namespace {

size_t Columns(text::Rune r) { return static_cast<size_t>(text::RuneWidth(r.value)); }

// Greedy wrapping of one paragraph (no "\n" in it) into `out`.
class Wrapper {
 public:
  Wrapper(std::vector<std::string>& out, size_t width, size_t firstWidth)
      : out_(out), width_(width), limit_(firstWidth ? firstWidth : width) {}

  void Paragraph(std::string_view p) {
    size_t i = 0;
    while (i < p.size()) {
      bool blank = p[i] == ' ';
      size_t j = i;
      while (j < p.size() && (p[j] == ' ') == blank) j += blank ? 1 : text::DecodeRune(p.substr(j)).size;
      std::string_view tok = p.substr(i, j - i);
      if (blank) {
        Blanks(tok);
      } else {
        Word(tok);
      }
      i = j;
    }
    // Runs for an empty paragraph too, so "a\n\nb" gives three lines.
    Flush();
  }

 private:
  void Blanks(std::string_view tok) {
    // A blank is one byte and one column, so the byte count serves as the width.
    if (used_ + tok.size() <= limit_) {
      cur_ += tok;
      used_ += tok.size();
      return;
    }
    // The line ends here; its blanks go with the break.
    breakNext_ = true;
  }

  void Word(std::string_view tok) {
    size_t w = text::StringWidth(tok);
    // At width 5, "ab cde" has used 3 columns when "cde" arrives; 3 + 3 is over 5, so "ab" is
    // flushed without its blank and "cde" starts the next line.
    if (breakNext_ || (used_ > 0 && used_ + w > limit_)) {
      if (used_ > 0) Flush(true);
      breakNext_ = false;
    }
    if (used_ + w <= limit_) {
      cur_ += tok;
      used_ += w;
      return;
    }
    // Wider than a whole line: break between characters; a zero-width mark
    // stays with the character before it.
    for (size_t k = 0; k < tok.size();) {
      text::Rune r = text::DecodeRune(tok.substr(k));
      size_t rw = Columns(r);
      // Without the check on used_, a character wider than the limit would first push out an empty
      // line.
      if (rw > 0 && used_ > 0 && used_ + rw > limit_) Flush();
      cur_ += tok.substr(k, r.size);
      used_ += rw;
      k += r.size;
    }
  }

  // Ends the line; `trimBlanks` drops the blanks before a break.
  void Flush(bool trimBlanks = false) {
    while (trimBlanks && !cur_.empty() && cur_.back() == ' ') cur_.pop_back();
    out_.push_back(std::move(cur_));
    cur_.clear();
    used_ = 0;
    // Only the first line has the special width; the ones after it get the full width.
    limit_ = width_;
  }

  std::vector<std::string>& out_;
  size_t width_;
  size_t limit_;
  std::string cur_;
  size_t used_ = 0;
  bool breakNext_ = false;
};

std::string ExpandTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, size_t width, size_t firstWidth) {
  std::string expanded = ExpandTabs(text);
  std::vector<std::string> out;
  // The largest size_t stands for no limit, so only "\n" breaks a line, unless firstWidth bounds
  // the first one.
  if (width == 0) width = static_cast<size_t>(-1);
  Wrapper w(out, width, firstWidth);
  std::string_view rest = expanded;
  while (true) {
    size_t nl = rest.find('\n');
    // When no newline is left, nl is npos and substr takes the whole rest. A trailing "\n" leaves
    // an empty rest, which becomes a last empty line.
    w.Paragraph(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t w = text::StringWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

Frame Style::Render(std::string_view text, size_t firstWidth) const {
  if (width_ == 0) return Frame::Of(ExpandTabs(text), attr_);
  std::vector<std::string> wrapped = Wrap(text, width_, firstWidth);
  std::vector<Line> lines;
  lines.reserve(wrapped.size());
  for (size_t i = 0; i < wrapped.size(); i++) {
    // With firstWidth 6 and a width of 10, the first line is padded to 6 columns and the others to
    // 10.
    size_t room = i == 0 && firstWidth ? firstWidth : width_;
    lines.emplace_back(Pad(wrapped[i], room), attr_);
  }
  return Frame(std::move(lines));
}

Frame Style::Apply(const Frame& drawn) const {
  std::vector<Line> lines;
  for (const Line& l : drawn.Lines()) {
    Line out;
    for (const Span& s : l.Spans()) {
      // Starts from the span's own look: a foreground replaces it only when this style has one,
      // and bold is added but never taken away.
      Attr a = s.attr;
      if (attr_.fg != kNoColour) a.fg = attr_.fg;
      if (attr_.bold) a.bold = true;
      out.Add(s.text, a);
    }
    lines.push_back(std::move(out));
  }
  return Frame(std::move(lines));
}

}  // namespace hv::termui
