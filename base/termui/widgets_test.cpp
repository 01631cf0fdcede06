#include <gtest/gtest.h>

#include "base/termui/keys.h"
#include "base/termui/spinner.h"
#include "base/termui/style.h"
#include "base/termui/textarea.h"
#include "base/termui/viewport.h"

namespace hv::termui {

// Frames print as their text with each span's looks, so a failure shows.
void PrintTo(const Frame& f, std::ostream* os) {
  for (const Line& l : f.Lines()) {
    *os << "\n  |";
    for (const Span& s : l.Spans()) *os << "[" << s.attr.fg << (s.attr.bold ? "b" : "") << (s.attr.reverse ? "r" : "") << "]" << s.text;
    *os << "|";
  }
}

namespace {

using namespace std::chrono_literals;

TEST(Wrap, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t width, first;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fits", "hello world", 20, 0, {"hello world"}},
      {"breaks at blank", "hello world", 8, 0, {"hello", "world"}},
      {"blanks at break dropped", "aaaa    bbbb", 6, 0, {"aaaa", "bbbb"}},
      {"blank run overflowing keeps words apart", "aaaaa  b", 6, 0, {"aaaaa", "b"}},
      {"long word broken", "abcdefghij", 4, 0, {"abcd", "efgh", "ij"}},
      {"line breaks kept", "a\n\nb", 10, 0, {"a", "", "b"}},
      {"leading blanks kept", "  x", 10, 0, {"  x"}},
      {"tab is four blanks", "\tx", 10, 0, {"    x"}},
      {"first line narrower", "one two three", 9, 4, {"one", "two three"}},
      {"wide characters count two", "日本語です", 4, 0, {"日本", "語で", "す"}},
      {"wide never straddles", "a日本", 2, 0, {"a", "日", "本"}},
      {"combining mark stays with its letter", "e\u0301e\u0301e\u0301", 2, 0, {"e\u0301e\u0301", "e\u0301"}},
      {"empty", "", 5, 0, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width, c.first), c.want) << c.name;
}

TEST(Style, WidthWrapsAndPadsWithLooks) {
  Style s;
  s.Foreground(12).Bold().Width(6);
  Frame f = s.Render("ab 日本 cdefgh");
  Attr look{12, true};
  EXPECT_EQ(f, Frame({Line("ab    ", look), Line("日本  ", look), Line("cdefgh", look)}));
  for (const Line& l : f.Lines()) EXPECT_EQ(l.Width(), 6u);
  // Applying a colour over drawn text keeps its boldness.
  Style dim;
  dim.Foreground(8);
  EXPECT_EQ(dim.Apply(Frame({Line("x", look)})), Frame({Line("x", Attr{8, true})}));
  // No width: one line per line break, nothing padded.
  EXPECT_EQ(Style().Render("a\nbb").Text(), "a\nbb");
}

TEST(Frame, JoinContinuesTheLastLineAndCutKeepsColumns) {
  Frame f = Frame::Of("you ", Attr{12, true});
  f.Join(Frame::Of("hi\nthere"));
  Line first("you ", Attr{12, true});
  first.Add("hi");
  EXPECT_EQ(f, Frame({first, Line("there")}));
  EXPECT_EQ(f.Text(), "you hi\nthere");

  Line l("ab", Attr{1});
  l.Add("日本", Attr{2});
  EXPECT_EQ(l.Cut(3).Text(), "ab");  // the wide character would straddle the edge
  EXPECT_EQ(l.Cut(5).Text(), "ab日");
  EXPECT_EQ(l.Cut(6), l);
}

TEST(Viewport, MovesAndBottom) {
  Viewport vp(10, 4);
  std::vector<Line> ten;
  for (int i = 0; i < 10; i++) ten.emplace_back(std::to_string(i));
  EXPECT_TRUE(vp.AtBottom());  // nothing yet: all of it fits
  vp.SetContent(Frame(ten));
  EXPECT_EQ(vp.MaxOffset(), 6u);
  EXPECT_FALSE(vp.AtBottom());
  vp.GotoBottom();
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.View().Text(), "6\n7\n8\n9");

  struct Step {
    const char* what;
    void (Viewport::*move)();
    size_t offset;
  };
  const Step steps[] = {
      {"up half", &Viewport::HalfViewUp, 4},   {"up half", &Viewport::HalfViewUp, 2},
      {"up half", &Viewport::HalfViewUp, 0},   {"up at top", &Viewport::HalfViewUp, 0},
      {"down half", &Viewport::HalfViewDown, 2}, {"down half", &Viewport::HalfViewDown, 4},
      {"down half", &Viewport::HalfViewDown, 6}, {"down stops at bottom", &Viewport::HalfViewDown, 6},
  };
  for (const Step& s : steps) {
    (vp.*s.move)();
    EXPECT_EQ(vp.Offset(), s.offset) << s.what;
  }
  // Odd heights halve towards zero.
  Viewport odd(10, 5);
  odd.SetContent(Frame(ten));
  odd.GotoBottom();
  odd.HalfViewUp();
  EXPECT_EQ(odd.Offset(), 3u);

  // Shorter content pulls the offset back to the new bottom; the view is
  // always as high as the viewport and as wide as its width.
  vp.SetContent(Frame({Line("a very long line indeed"), Line("b")}));
  EXPECT_EQ(vp.Offset(), 0u);
  EXPECT_TRUE(vp.AtBottom());
  EXPECT_EQ(vp.View().Text(), "a very lon\nb\n\n");
}

TEST(TextArea, EditingAndLimit) {
  TextArea ta;
  ta.Focus();
  ta.SetCharLimit(5);
  auto press = [&](Key k) { (void)ta.Update(KeyMsg{k}); };
  for (char32_t r : std::u32string(U"héllo!")) press(Key{KeyCode::Rune, r});
  EXPECT_EQ(ta.Value(), "héllo");  // five code points, not five bytes
  press(Key{KeyCode::Backspace});
  press(Key{KeyCode::Enter, 0, true});  // alt+enter breaks the line
  EXPECT_EQ(ta.Value(), "héll\n");
  EXPECT_EQ(ta.Length(), 5u);
  press(Key{KeyCode::Rune, U'x'});  // over the limit
  EXPECT_EQ(ta.Value(), "héll\n");
  EXPECT_EQ(ta.Line(), 1u);
  EXPECT_EQ(ta.LineCount(), 2u);
  press(Key{KeyCode::Backspace});
  press(Key{KeyCode::Ctrl, U'j'});  // ctrl+j too
  EXPECT_EQ(ta.Value(), "héll\n");
  press(Key{KeyCode::Enter});  // plain Enter belongs to the screen, not the area
  EXPECT_EQ(ta.Value(), "héll\n");
  press(Key{KeyCode::Up});
  EXPECT_EQ(ta.Line(), 0u);
  press(Key{KeyCode::Home});
  press(Key{KeyCode::Delete});
  EXPECT_EQ(ta.Value(), "éll\n");
  ta.SetValue("abcdefgh");
  EXPECT_EQ(ta.Value(), "abcde");
  ta.Reset();
  EXPECT_EQ(ta.Value(), "");
  EXPECT_EQ(ta.LineCount(), 1u);
}

TEST(TextArea, ViewShowsPromptPlaceholderRowsAndCursor) {
  TextArea ta;
  ta.SetPrompt("> ");
  ta.SetPlaceholder("Type");
  ta.SetWidth(8);
  ta.SetHeight(3);
  ta.Focus();
  const Attr cur{kNoColour, false, true};
  Line ph("> ");
  ph.Add("T", cur);
  ph.Add("ype", Attr{8});
  EXPECT_EQ(ta.View(), Frame({ph, Line("> "), Line("> ")}));

  // Long text wraps at the width less the prompt; the rows follow the cursor.
  ta.SetValue("abcdefghijklmnopq");
  Frame v = ta.View();
  EXPECT_EQ(v.Text(), "> abcdef\n> ghijkl\n> mnopq ");
  EXPECT_EQ(v.Lines()[2].Spans().back(), (Span{" ", cur}));
  ta.SetValue("1\n2\n3\n4");
  EXPECT_EQ(ta.View().Text(), "> 2\n> 3\n> 4 ");
  ta.Blur();
  EXPECT_EQ(ta.View().Text(), "> 2\n> 3\n> 4");
}

TEST(TextArea, BlinkTogglesOnlyForItsOwnChain) {
  TextArea ta;
  ta.Focus();
  ta.SetValue("a");
  Cmd first = ta.Blink();
  ASSERT_TRUE(first.HasWork());
  Cmd second = ta.Blink();  // a restart: the first chain is over
  EXPECT_TRUE(ta.Update(BlinkMsg{0, 0}).Empty());
  // The second chain's tick, taken straight from its command.
  Msg tick = second.RunHere(rt::Background());
  Frame on = ta.View();
  EXPECT_TRUE(ta.Update(tick).HasWork());
  EXPECT_NE(ta.View(), on);  // the cursor is off
  EXPECT_TRUE(ta.Update(first.RunHere(rt::Background())).Empty());
}

TEST(Spinner, GenerationsNeverDoubleTheChain) {
  Spinner sp({"a", "b", "c"}, 1ms);
  Cmd one = sp.Tick();
  Msg oldTick = one.RunHere(rt::Background());
  Cmd two = sp.Tick();
  Msg newTick = two.RunHere(rt::Background());
  EXPECT_TRUE(sp.Update(oldTick).Empty());  // the earlier chain ends here
  EXPECT_EQ(sp.View(), "a");
  Cmd next = sp.Update(newTick);
  EXPECT_TRUE(next.HasWork());
  EXPECT_EQ(sp.View(), "b");
  // Another spinner's ticks are not ours.
  Spinner other({"x"}, 1ms);
  EXPECT_TRUE(sp.Update(other.Tick().RunHere(rt::Background())).Empty());
  sp.Update(next.RunHere(rt::Background()));
  EXPECT_EQ(sp.View(), "c");
}

TEST(Decoder, Table) {
  struct Case {
    const char* name;
    std::vector<std::vector<Input>> reads;  // one Flush after each
    std::vector<std::string> want;
  };
  auto b = BytesOf;
  const std::vector<Case> cases = {
      {"enter is CR, ctrl+j is LF", {b("\r\n")}, {"enter", "ctrl+j"}},
      {"ctrl+c and ctrl+d are keys", {b("\x03\x04")}, {"ctrl+c", "ctrl+d"}},
      {"alt+enter is ESC then CR", {b("\x1b\r")}, {"alt+enter"}},
      {"a lone ESC at the end of a read", {b("\x1b"), b("\r")}, {"esc", "enter"}},
      {"ESC ESC", {b("\x1b\x1b")}, {"esc", "esc"}},
      {"alt+letter", {b("\x1bx")}, {"alt+x"}},
      {"utf-8", {b("é日😀")}, {"é", "日", "😀"}},
      {"utf-8 split between reads", {b("\xe6\x97"), b("\xa5!")}, {"日", "!"}},
      {"cut short", {b("\xe6" "a")}, {"\uFFFD", "a"}},
      {"stray continuation byte", {b("\x80")}, {"\uFFFD"}},
      {"backspace and tab", {b("\x7f\x08\t")}, {"backspace", "backspace", "tab"}},
      {"keys decoded by the back end",
       {{Input{0, KeyCode::Up}, Input{0, KeyCode::PgDown}, Input{0x1b}, Input{0, KeyCode::PgUp}}},
       {"up", "pgdown", "alt+pgup"}},
  };
  for (const auto& c : cases) {
    Decoder d;
    std::vector<Key> keys;
    for (const auto& r : c.reads) {
      d.Feed(r, keys);
      d.Flush(keys);
    }
    std::vector<std::string> got;
    for (const Key& k : keys) got.push_back(k.String());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Without a flush between them, ESC and CR from two reads still pair up.
  Decoder d;
  std::vector<Key> keys;
  d.Feed(BytesOf("\x1b"), keys);
  d.Feed(BytesOf("\r"), keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (Key{KeyCode::Enter, 0, true}));
}

}  // namespace
}  // namespace hv::termui
