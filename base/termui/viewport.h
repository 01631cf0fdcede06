// A scrolling window over lines of content.
#pragma once

#include <cstddef>

#include "base/termui/frame.h"

namespace hv::termui {

class Viewport {
 public:
  Viewport(size_t width, size_t height) : width_(width), height_(height) {}

  size_t Width() const { return width_; }
  size_t Height() const { return height_; }
  void SetWidth(size_t w) { width_ = w; }
  // Keeps the offset within the new bounds.
  void SetHeight(size_t h);

  // Replaces the content; an offset past the new end moves to the bottom.
  void SetContent(Frame content);
  size_t LineCount() const { return lines_.size(); }

  size_t Offset() const { return offset_; }
  void SetOffset(size_t offset);
  // The last possible offset: lines minus height, at least 0.
  size_t MaxOffset() const;
  bool AtTop() const { return offset_ == 0; }
  // At or beyond the last offset, which includes all content fitting.
  bool AtBottom() const { return offset_ >= MaxOffset(); }
  void GotoBottom() { offset_ = MaxOffset(); }
  // Half the height (rounded towards zero) up or down, within bounds.
  void HalfViewUp();
  void HalfViewDown();

  // The visible lines, cut to the width and padded to the height with
  // empty lines.
  Frame View() const;

 private:
  size_t width_;
  size_t height_;
  size_t offset_ = 0;
  std::vector<Line> lines_;
};

}  // namespace hv::termui
