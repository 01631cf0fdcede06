/*
 * Keeps a window of height_ rows over the stored lines; each way of moving it ends between 0 and
 * MaxOffset(), so View can start indexing at offset_ directly.
 */
#include "base/termui/viewport.h"

#include <algorithm>

namespace hv::termui {

void Viewport::SetHeight(size_t h) {
  height_ = h;
  offset_ = std::min(offset_, MaxOffset());
}

void Viewport::SetContent(Frame content) {
  lines_ = std::move(content.Lines());
  if (offset_ > MaxOffset()) GotoBottom();
}

void Viewport::SetOffset(size_t offset) { offset_ = std::min(offset, MaxOffset()); }

// The comparison guards an unsigned subtraction: 2 lines in a height of 4 would wrap to a huge
// offset instead of 0.
size_t Viewport::MaxOffset() const { return lines_.size() > height_ ? lines_.size() - height_ : 0; }

void Viewport::HalfViewUp() { offset_ -= std::min(offset_, height_ / 2); }

void Viewport::HalfViewDown() { SetOffset(offset_ + height_ / 2); }

Frame Viewport::View() const {
  std::vector<Line> out;
  out.reserve(height_);
  for (size_t i = offset_; i < lines_.size() && out.size() < height_; i++) out.push_back(lines_[i].Cut(width_));
  while (out.size() < height_) out.emplace_back();
  return Frame(std::move(out));
}

}  // namespace hv::termui
