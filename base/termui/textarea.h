// A multi-line text input: a prompt on every row, a placeholder while
// empty, a limit in code points, a fixed number of visible rows that follow
// the cursor, and a blinking cursor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/termui/cmd.h"
#include "base/termui/frame.h"

namespace hv::termui {

struct BlinkMsg {
  uint64_t id = 0;
  uint64_t gen = 0;
};

class TextArea {
 public:
  // The most rows the area shows, whatever is asked.
  static constexpr size_t kMaxHeight = 99;
  static constexpr std::chrono::milliseconds kBlinkInterval{530};

  TextArea();

  void SetPrompt(std::string p) { prompt_ = std::move(p); }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  // 0: no limit. Counted in code points; a line break counts one.
  void SetCharLimit(size_t n) { limit_ = n; }
  void SetWidth(size_t w) { width_ = w; }
  void SetHeight(size_t h) { height_ = h < kMaxHeight ? h : kMaxHeight; }
  size_t Height() const { return height_; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }

  std::string Value() const;
  // Replaces the text (cut to the limit); the cursor goes to its end.
  void SetValue(std::string_view s);
  void Reset() { SetValue(""); }
  // Inserts at the cursor, as far as the limit allows.
  void InsertString(std::string_view s);
  // Code points, line breaks included.
  size_t Length() const;
  // The cursor's line (0 = first) and the number of lines.
  size_t Line() const { return row_; }
  size_t LineCount() const { return lines_.size(); }
  size_t Column() const { return col_; }

  // Starts the cursor's blinking.
  Cmd Blink();
  // Editing keys and blink ticks; other messages are ignored.
  Cmd Update(const Msg& msg);
  // Exactly Height() rows.
  Frame View() const;

 private:
  void Key(const termui::Key& k);
  void InsertRunes(std::u32string_view runes);
  void Backspace();
  void DeleteForward();
  Cmd NextBlink() const;

  std::string prompt_;
  std::string placeholder_;
  size_t limit_ = 0;
  size_t width_ = 40;
  size_t height_ = 6;
  bool focused_ = false;
  std::vector<std::u32string> lines_{std::u32string()};
  size_t row_ = 0;
  size_t col_ = 0;
  uint64_t id_;
  uint64_t blinkGen_ = 0;
  bool cursorOn_ = true;
};

}  // namespace hv::termui
