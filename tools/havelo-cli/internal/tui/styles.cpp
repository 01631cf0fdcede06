#include "tools/havelo-cli/internal/tui/tui.h"

#include <algorithm>

namespace hv::cli::tui {
namespace {

termui::Style Colour(int fg, bool bold) {
  termui::Style s;
  s.Foreground(fg).Bold(bold);
  return s;
}

}  // namespace

const Styles& Styles::Get() {
  static const Styles styles{
      .youLabel = Colour(12, true),
      .personaLabel = Colour(10, true),
      .tool = Colour(11, false),
      .dim = Colour(8, false),
      .error = Colour(9, false),
      .personaName = Colour(14, true),
  };
  return styles;
}

std::vector<std::string> SpinnerFrames() {
  return {"\u28FE ", "\u28FD ", "\u28FB ", "\u28BF ", "\u287F ", "\u28DF ", "\u28EF ", "\u28F7 "};
}

size_t BodyWidth(int width) {
  int w = (width == 0 ? 100 : width) - 2;
  return static_cast<size_t>(std::max(w, 20));
}

}  // namespace hv::cli::tui
