#include <cstdio>

#include "base/text/text.h"
#include "tools/havelo-cli/internal/tui/tui.h"

namespace hv::cli::tui {
namespace {

using termui::Frame;
using termui::Line;

// The terminal's width, 100 while it is not known.
size_t ScreenWidth(int width) { return width > 0 ? static_cast<size_t>(width) : 100; }

termui::Style Body(size_t w) {
  termui::Style s;
  s.Width(w);
  return s;
}

// A label and its body joined as text: the body's first line continues the
// label's line, in the room the label leaves. A label that leaves no room
// puts the body under it.
Frame Labelled(Frame label, std::string_view body, size_t w) {
  size_t used = label.Lines().back().Width();
  if (used >= w) return label.Below(Body(w).Render(body));
  return label.Join(Body(w).Render(body, w - used));
}

// Outside text drawn within one line (a name, the busy text): its line
// breaks and tabs are shown as escapes too, so it cannot start a new row or
// jump past the terminal's edge.
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : Visible(s)) {
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\t') {
      out += "\\x09";
    } else {
      out += c;
    }
  }
  return out;
}

Frame Cut(Frame f, size_t columns) {
  for (Line& l : f.Lines()) l = l.Cut(columns);
  return f;
}

}  // namespace

std::string Visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    s.remove_prefix(r.size);
    char buf[8];
    if ((r.value < 0x20 && r.value != '\n' && r.value != '\t')) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.value));
      out += buf;
    } else if (r.value >= 0x80 && r.value <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.value));
      out += buf;
    } else {
      text::AppendRune(out, r.value);  // a bad byte becomes U+FFFD
    }
  }
  return out;
}

Frame Render(const Entry& e, int width) {
  const Styles& st = Styles::Get();
  const size_t w = BodyWidth(width);
  const std::string who = OneLine(e.who);
  std::string body = Visible(e.text);
  Frame f;
  switch (e.kind) {
    case EntryKind::You:
      f = Labelled(st.youLabel.Render("you").Join(Frame::Of(" ")), body, w);
      break;
    case EntryKind::Persona:
      f = st.personaLabel.Render(who).Below(Body(w).Render(body));
      break;
    case EntryKind::Other:
      f = Labelled(st.dim.Render(who + " (elsewhere)").Join(Frame::Of(" ")), body, w);
      break;
    case EntryKind::Tool:
      f = Labelled(st.tool.Render("[tool] "), body, w);
      break;
    case EntryKind::Live:
      while (!body.empty() && body.back() == '\n') body.pop_back();
      f = st.dim.Apply(Body(w).Render(body));
      break;
    case EntryKind::Info:
      f = st.dim.Apply(Body(w).Render(body));
      break;
    case EntryKind::Error:
      // Not wrapped to the body's width.
      f = st.error.Render("! " + body);
      break;
  }
  return Cut(std::move(f), ScreenWidth(width));
}

termui::Line StatusLine(const StatusInfo& s, std::string_view spinnerFrame) {
  const Styles& st = Styles::Get();
  Line line;
  if (!s.persona.empty()) line.Add(OneLine(s.persona), st.personaName.Look());
  if (!s.busy.empty()) {
    line.Add("  " + std::string(spinnerFrame) + " " + OneLine(s.busy));
    line.Add("  (Ctrl+C interrupts)", st.dim.Look());
  } else if (s.runPending) {
    line.Add("  run request waiting: y + Enter allows, n + Enter declines", st.tool.Look());
  } else if (s.waiting) {
    line.Add("  " + std::string(spinnerFrame) + " waiting for a reply");
    line.Add("  (Ctrl+C stops waiting)", st.dim.Look());
  }
  return line;
}

}  // namespace hv::cli::tui
