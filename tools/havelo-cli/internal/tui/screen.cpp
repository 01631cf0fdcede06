#include <algorithm>

#include "tools/havelo-cli/internal/tui/tui.h"

namespace hv::cli::tui {

Screen::Screen() : vp_(80, 20), sp_(SpinnerFrames(), kSpinnerInterval) {
  ta_.SetPlaceholder(std::string(kPlaceholder));
  ta_.SetPrompt(std::string(kPrompt));
  ta_.SetCharLimit(kInputLimit);
  ta_.SetHeight(kInputRows);
  ta_.Focus();
}

void Screen::Add(Entry e) {
  entries_.push_back(std::move(e));
  Refresh();
}

void Screen::AppendToLast(std::string_view text) {
  if (entries_.empty()) return;
  entries_.back().text.append(text);
  Refresh();
}

void Screen::Clear() {
  entries_.clear();
  Refresh();
}

void Screen::Refresh() {
  termui::Frame all;
  for (const Entry& e : entries_) all.Below(Render(e, width_));
  // Whoever scrolled up stays put; at the bottom the newest line follows.
  bool atBottom = vp_.AtBottom();
  vp_.SetContent(std::move(all));
  if (atBottom) vp_.GotoBottom();
}

void Screen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  ta_.SetWidth(static_cast<size_t>(std::max(width, 0)));
  vp_.SetWidth(static_cast<size_t>(std::max(width, 0)));
  vp_.SetHeight(static_cast<size_t>(std::max(height - static_cast<int>(ta_.Height()) - 3, 3)));
  Refresh();
}

termui::Frame Screen::View(const StatusInfo& status, bool quitting) const {
  if (quitting) return {};
  termui::Frame f = vp_.View();
  termui::Line line = StatusLine(status, sp_.View());
  if (width_ > 0) line = line.Cut(static_cast<size_t>(width_));
  f.Below(termui::Frame({line}));
  f.Below(ta_.View());
  return f;
}

}  // namespace hv::cli::tui
