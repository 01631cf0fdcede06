// How a run request is shown to the person who approves it.
#include "base/text/categories.h"
#include "base/text/shell.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/chat/run_request.h"

namespace hv::cli::chat {
namespace {

// Blank, tab, newline and the 19 characters a shell treats specially.
constexpr std::string_view kNeedsQuotes = " \t\n'\"\\$`;&|<>(){}*?!#~";

// Controls (C0, DEL, C1), and characters that show nothing or turn the
// text around them: a terminal would show them as something other than
// what runs, or not at all.
bool Hidden(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F) || text::IsInvisible15(r); }

// Whether the entry holds a hidden character or a byte that begins no
// UTF-8 sequence.
bool NeedsEscapes(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if ((r.value == text::kRuneError && r.size == 1) || Hidden(r.value)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

std::string ShowEntry(std::string_view arg) {
  const bool escape = NeedsEscapes(arg);
  if (!escape && !arg.empty() && arg.find_first_of(kNeedsQuotes) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string shown = escape ? text::EscapeFor(arg, [](char32_t r) { return !Hidden(r); }) : std::string(arg);
  return text::ShellQuote(shown);
}

}  // namespace

std::string RunRequest::Display() const {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += ShowEntry(argv[i]);
  }
  return out;
}

}  // namespace hv::cli::chat
