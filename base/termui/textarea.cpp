/*
 * Edits multi-line text and draws it with a blinking cursor. The text is a list of lines held as
 * code points, and the cursor is a line index and a code point index within that line. The editing
 * methods rely on the list having at least one line and on the cursor lying inside its line, and
 * they keep both true. Update routes keys to the editor and blink messages to the cursor, while
 * View wraps the lines afresh for each frame, so no screen position is stored.
 */
#include "base/termui/textarea.h"

#include <algorithm>
#include <atomic>

#include "base/text/text.h"

namespace hv::termui {
namespace {

std::atomic<uint64_t> nextTextAreaId{1};

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) text::AppendRune(out, r);
  return out;
}

size_t Columns(char32_t r) { return static_cast<size_t>(text::RuneWidth(r)); }

// One screen row of a line: where it starts and ends in the line.
struct Row {
  size_t line = 0;
  size_t begin = 0;
  // Exclusive; begin and end count code points, not columns.
  size_t end = 0;
};

// Soft-wraps every line at `width` columns.
std::vector<Row> Rows(const std::vector<std::u32string>& lines, size_t width) {
  std::vector<Row> rows;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::u32string& l = lines[i];
    size_t begin = 0, used = 0;
    for (size_t k = 0; k < l.size(); k++) {
      size_t w = Columns(l[k]);
      // At width 4, "abcdef" gives the rows [0, 4) and [4, 6). A zero-width mark never starts a
      // row, and a character wider than the whole width still gets a row of its own.
      if (w > 0 && used > 0 && used + w > width) {
        rows.push_back({i, begin, k});
        begin = k;
        used = 0;
      }
      used += w;
    }
    // An empty line gets a row too, so the cursor has somewhere to be drawn.
    rows.push_back({i, begin, l.size()});
  }
  return rows;
}

}  // namespace

TextArea::TextArea() : id_(nextTextAreaId++) {}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i > 0) out += '\n';
    out += Utf8(lines_[i]);
  }
  return out;
}

size_t TextArea::Length() const {
  // Counts the line breaks: "ab" and "c" make 1 + 2 + 1 = 4. With no lines at all the subtraction
  // would wrap around.
  size_t n = lines_.size() - 1;
  for (const auto& l : lines_) n += l.size();
  return n;
}

void TextArea::SetValue(std::string_view s) {
  // Leaves one empty line rather than none, and the cursor goes back to its start before the
  // insert, which works at the cursor and applies the limit.
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  InsertString(s);
}

void TextArea::InsertString(std::string_view s) {
  std::u32string r = text::DecodeRunes(text::ToValidUTF8(s));
  // "\r\n" becomes a single line break, and a lone "\r" disappears.
  std::erase(r, U'\r');
  InsertRunes(r);
}

void TextArea::InsertRunes(std::u32string_view runes) {
  if (limit_ > 0) {
    // The comparison keeps the unsigned subtraction from wrapping when the text is already over
    // the limit. With a limit of 10 and 8 used, "abc" is cut to "ab".
    size_t room = limit_ > Length() ? limit_ - Length() : 0;
    runes = runes.substr(0, room);
  }
  for (char32_t r : runes) {
    if (r == U'\n') {
      // Enter at column 2 of "abcd" leaves "ab" and puts "cd" on a new line with the cursor at its
      // start.
      std::u32string tail = lines_[row_].substr(col_);
      lines_[row_].erase(col_);
      lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(row_) + 1, std::move(tail));
      row_++;
      col_ = 0;
      continue;
    }
    lines_[row_].insert(col_, 1, r);
    col_++;
  }
}

void TextArea::Backspace() {
  if (col_ > 0) {
    lines_[row_].erase(--col_, 1);
  } else if (row_ > 0) {
    // Taken before the lines are joined, so the cursor ends up at the seam.
    col_ = lines_[row_ - 1].size();
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(row_));
    row_--;
  }
}

void TextArea::DeleteForward() {
  if (col_ < lines_[row_].size()) {
    lines_[row_].erase(col_, 1);
  } else if (row_ + 1 < lines_.size()) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(row_) + 1);
  }
}

void TextArea::Key(const termui::Key& k) {
  switch (k.code) {
    case KeyCode::Rune:
      if (!k.alt) InsertRunes(std::u32string(1, k.rune));
      return;
    case KeyCode::Enter:
      // Only Alt+Enter breaks the line; plain Enter changes nothing here.
      if (k.alt) InsertRunes(U"\n");
      return;
    case KeyCode::Backspace: Backspace(); return;
    case KeyCode::Delete: DeleteForward(); return;
    case KeyCode::Left:
      if (col_ > 0) {
        col_--;
      } else if (row_ > 0) {
        col_ = lines_[--row_].size();
      }
      return;
    case KeyCode::Right:
      if (col_ < lines_[row_].size()) {
        col_++;
      } else if (row_ + 1 < lines_.size()) {
        row_++;
        col_ = 0;
      }
      return;
    case KeyCode::Up:
      // Moves by lines of the text, not by screen rows. The shortened column is not remembered:
      // from column 8 through a line of 3 characters, the cursor stays at 3.
      if (row_ > 0) col_ = std::min(col_, lines_[--row_].size());
      return;
    case KeyCode::Down:
      if (row_ + 1 < lines_.size()) col_ = std::min(col_, lines_[++row_].size());
      return;
    case KeyCode::Home: col_ = 0; return;
    case KeyCode::End: col_ = lines_[row_].size(); return;
    case KeyCode::Ctrl:
      switch (k.rune) {
        case 'j': InsertRunes(U"\n"); return;
        case 'a': col_ = 0; return;
        case 'e': col_ = lines_[row_].size(); return;
        // Erases up to the end of the line but keeps the line break.
        case 'k': lines_[row_].erase(col_); return;
        case 'u':
          lines_[row_].erase(0, col_);
          col_ = 0;
          return;
        default: return;
      }
    default: return;
  }
}

Cmd TextArea::NextBlink() const {
  BlinkMsg m{id_, blinkGen_};
  return Tick(kBlinkInterval, [m] { return Msg(m); });
}

Cmd TextArea::Blink() {
  // Ticks still under way from an earlier chain carry the old generation, so Update drops them and
  // does not arm another.
  blinkGen_++;
  cursorOn_ = true;
  return NextBlink();
}

Cmd TextArea::Update(const Msg& msg) {
  if (const auto* b = std::any_cast<BlinkMsg>(&msg)) {
    if (b->id != id_ || b->gen != blinkGen_) return {};
    cursorOn_ = !cursorOn_;
    return NextBlink();
  }
  if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
    if (!focused_) return {};
    // Shows the cursor at once while typing; the running chain of blinks goes on undisturbed.
    cursorOn_ = true;
    Key(k->key);
  }
  return {};
}

Frame TextArea::View() const {
  size_t promptWidth = text::StringWidth(prompt_);
  // With a prompt of 2 columns, a width of 40 leaves 38 for text. Narrow widths fall back to 1, so
  // the subtraction cannot wrap.
  size_t textWidth = width_ > promptWidth + 1 ? width_ - promptWidth : 1;
  const Attr cursor{kNoColour, false, true};
  const Attr dim{8};
  bool showCursor = focused_ && cursorOn_;
  std::vector<termui::Line> out;

  if (Length() == 0 && !placeholder_.empty()) {
    std::u32string ph = text::DecodeRunes(placeholder_);
    termui::Line first(prompt_);
    std::u32string_view rest = ph;
    if (showCursor) {
      // The cursor covers the placeholder's first character, which is then taken off the dimmed
      // rest.
      first.Add(Utf8(rest.substr(0, 1)), cursor);
      rest.remove_prefix(1);
    }
    first.Add(Utf8(rest), dim);
    out.push_back(first.Cut(width_));
    while (out.size() < height_) out.emplace_back(prompt_);
    return Frame(std::move(out));
  }

  std::vector<Row> rows = Rows(lines_, textWidth);
  size_t cursorRow = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    // The last match wins: where "abcdef" wraps at 4, column 4 satisfies both rows and the cursor
    // goes to the start of the second.
    if (rows[i].line == row_ && rows[i].begin <= col_) cursorRow = i;
  }
  // Scrolls just far enough to make the cursor's row the last one: with height 3 and the cursor in
  // row 5, rows 3 to 5 are drawn.
  size_t top = cursorRow + 1 > height_ ? cursorRow + 1 - height_ : 0;
  for (size_t i = top; i < rows.size() && out.size() < height_; i++) {
    const Row& r = rows[i];
    std::u32string_view l(lines_[r.line]);
    termui::Line line(prompt_);
    if (showCursor && i == cursorRow) {
      line.Add(Utf8(l.substr(r.begin, col_ - r.begin)));
      bool atEnd = col_ >= r.end;
      // Past the last character there is nothing to reverse, so a blank stands for the cursor.
      line.Add(atEnd ? " " : Utf8(l.substr(col_, 1)), cursor);
      if (!atEnd) line.Add(Utf8(l.substr(col_ + 1, r.end - col_ - 1)));
    } else {
      line.Add(Utf8(l.substr(r.begin, r.end - r.begin)));
    }
    out.push_back(std::move(line));
  }
  while (out.size() < height_) out.emplace_back(prompt_);
  return Frame(std::move(out));
}

}  // namespace hv::termui
