#include "base/termui/frame.h"

#include "base/text/text.h"

namespace hv::termui {

void Line::Add(std::string_view text, Attr attr) {
  if (text.empty()) return;
  if (!spans_.empty() && spans_.back().attr == attr) {
    spans_.back().text.append(text);
    return;
  }
  spans_.push_back(Span{std::string(text), attr});
}

void Line::Add(const Line& other) {
  for (const Span& s : other.spans_) Add(s.text, s.attr);
}

std::string Line::Text() const {
  std::string out;
  for (const Span& s : spans_) out += s.text;
  return out;
}

size_t Line::Width() const {
  size_t w = 0;
  for (const Span& s : spans_) w += text::StringWidth(s.text);
  return w;
}

Line Line::Cut(size_t columns) const {
  Line out;
  size_t used = 0;
  for (const Span& s : spans_) {
    std::string_view rest = s.text;
    size_t keep = 0;
    while (keep < rest.size()) {
      text::Rune r = text::DecodeRune(rest.substr(keep));
      size_t w = r.value == text::kRuneError && r.size == 1 ? 1 : static_cast<size_t>(text::RuneWidth(r.value));
      if (used + w > columns) break;
      used += w;
      keep += r.size;
    }
    out.Add(rest.substr(0, keep), s.attr);
    if (keep < rest.size()) break;
  }
  return out;
}

Frame Frame::Of(std::string_view text, Attr attr) {
  Frame f;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    f.lines_.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                          attr);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return f;
}

Frame& Frame::Join(const Frame& other) {
  if (other.lines_.empty()) return *this;
  if (lines_.empty()) {
    lines_ = other.lines_;
    return *this;
  }
  lines_.back().Add(other.lines_.front());
  lines_.insert(lines_.end(), other.lines_.begin() + 1, other.lines_.end());
  return *this;
}

Frame& Frame::Below(const Frame& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
  return *this;
}

std::string Frame::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i > 0) out += '\n';
    out += lines_[i].Text();
  }
  return out;
}

}  // namespace hv::termui
