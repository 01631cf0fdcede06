/*
 * Reads chat lines as slash commands and produces the help text and suggestions, all from one
 * fixed table. ParseSlash gives none for a line that is a message, and Unescape turns such a line
 * into the text to send. A parsed name without a table row is what Suggest is for; it compares
 * names by prefix and by the edit count from distance.
 */
#include "tools/havelo-cli/internal/chat/slash.h"

#include <algorithm>
#include <numeric>

#include "base/text/text.h"

namespace hv::cli::chat {
namespace {

bool Names(const Command& c, std::string_view name) {
  return c.Name == name || std::find(c.Aliases.begin(), c.Aliases.end(), name) != c.Aliases.end();
}

// Whether the row may be what the person meant by `typed`.
bool Near(std::string_view candidate, std::string_view typed) {
  // An empty `typed` is a prefix of any candidate, so it matches every row. The second test
  // catches extra letters at the end, as in "help2".
  return candidate.starts_with(typed) || typed.starts_with(candidate) || distance(candidate, typed) <= 2;
}

}  // namespace

const std::vector<Command>& Commands() {
  // Built once and kept until the program ends, which keeps the row pointers handed out in Slash
  // valid.
  static const std::vector<Command> table = {
      {"help", {"?"}, "/help", "this list"},
      {"persona",
       {"p"},
       "/persona [handle|number]",
       "list the org's personas, or switch to one (each keeps its own thread)"},
      {"secrets",
       {},
       "/secrets",
       "the vault secrets this identity may run commands with (names only, never values)"},
      {"data", {}, "/data [db] [sql]", "custom data: status, describe a database, or run a read query"},
      {"tickets",
       {"t"},
       "/tickets [search] | /tickets open <id> | /tickets comment <id> <text>",
       "search, open or comment on tickets"},
      {"desktop", {}, "/desktop", "the remote desktop: open handoffs and where the live-view link went"},
      {"follow-ups", {"followups"}, "/follow-ups", "open follow-ups the agents are tracking"},
      {"clear", {}, "/clear", "clear the screen (the thread on the server is kept)"},
      {"resume", {}, "/resume", "reload the current persona's recent history from the server"},
      {"login", {}, "/login", "sign in as yourself (device code in the browser)"},
      {"whoami", {}, "/whoami", "who this CLI speaks as, in which org"},
      {"exit", {"quit", "q"}, "/exit", "leave (Ctrl+C twice also exits)"},
  };
  return table;
}

std::optional<Slash> ParseSlash(std::string_view line) {
  std::string_view t = text::TrimSpace(line);
  if (t.empty() || t.front() != '/' || t.starts_with("//")) return std::nullopt;
  std::string_view rest = t.substr(1);
  // Only a space ends the name. In "/persona 2" the rest becomes Args, but a tab stays inside the
  // name, which then matches no row. For "/ help" the name is empty and Args is "help".
  size_t blank = rest.find(' ');
  Slash s;
  s.Name = text::ToLower(text::TrimSpace(rest.substr(0, blank)));
  if (blank != std::string_view::npos) s.Args = std::string(text::TrimSpace(rest.substr(blank + 1)));
  for (const auto& c : Commands()) {
    if (Names(c, s.Name)) {
      s.Command = &c;
      break;
    }
  }
  return s;
}

std::string Unescape(std::string_view line) {
  // The trimmed copy decides, but a line without "//" is returned untrimmed, so an ordinary
  // message keeps its indentation.
  std::string_view t = text::TrimSpace(line);
  if (t.starts_with("//")) return std::string(t.substr(1));
  return std::string(line);
}

std::string HelpText() {
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.Usage.size());
  std::string out =
      "Commands (anything else is sent to the persona; start a line with // to send a literal /):\n";
  for (const auto& c : Commands()) {
    out += "  ";
    out += c.Usage;
    // Pads to the longest usage plus two spaces. That usage has 69 characters, so "/help" with its
    // 5 gets 66 spaces; the count cannot go below 2.
    out.append(width + 2 - c.Usage.size(), ' ');
    out += c.Help;
    out += '\n';
  }
  out +=
      "Keys: Enter sends, Alt+Enter or Ctrl+J adds a line, Up/Down history, PgUp/PgDn scroll, Ctrl+C "
      "interrupts "
      "(twice to exit).";
  return out;
}

std::vector<std::string> Suggest(std::string_view typed) {
  std::vector<std::string> out;
  for (const auto& c : Commands()) {
    std::vector<std::string_view> candidates = {c.Name};
    candidates.insert(candidates.end(), c.Aliases.begin(), c.Aliases.end());
    for (std::string_view candidate : candidates) {
      // One-letter aliases are skipped because they would match too much: with "t" allowed,
      // "topic" would offer /tickets.
      if (candidate.size() < 2) continue;
      if (Near(candidate, typed)) {
        out.push_back("/" + std::string(c.Name));
        // One hit is enough; going on could list the row again through an alias.
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t distance(std::string_view a, std::string_view b) {
  const std::u32string x = text::DecodeRunes(a), y = text::DecodeRunes(b);
  // One row of the edit table at a time.
  std::vector<size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal.
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

}  // namespace hv::cli::chat
