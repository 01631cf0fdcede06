// Slash commands: a chat line that starts with "/" is for the client
// itself and is never sent to the persona; one that starts with "//" is
// sent with one "/" removed. The fixed table of commands, the reading of a
// line, the help text and the suggestions for a mistyped name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::cli::chat {

// Names as the chat's records and steps are known across the client.

// A row of the slash-command table.
struct Command {
  // Lower case, without the "/".
  std::string_view Name;                  // NOLINT(readability-identifier-naming)
  std::vector<std::string_view> Aliases;  // NOLINT(readability-identifier-naming)
  std::string_view Usage;                 // NOLINT(readability-identifier-naming)
  std::string_view Help;                  // NOLINT(readability-identifier-naming)
};

// The twelve rows, in the order of the help text.
const std::vector<Command>& Commands();

// One line read as a slash command.
struct Slash {
  // The table row, or nullptr for a name that is not in the table.
  const chat::Command* Command = nullptr;  // NOLINT(readability-identifier-naming)
  // The typed name in lower case, without the "/".
  std::string Name;  // NOLINT(readability-identifier-naming)
  // The rest of the line without surrounding white space; may be empty.
  std::string Args;  // NOLINT(readability-identifier-naming)
};

// The line read as a slash command; none when it is not one (empty, no
// leading "/", or a leading "//"). The name ends at the first space.
std::optional<Slash> ParseSlash(std::string_view line);

// The line to send: one "/" removed from a trimmed line that begins "//";
// any other line unchanged, surrounding white space included.
std::string Unescape(std::string_view line);

// The commands with their usage and help in aligned columns, and the keys.
std::string HelpText();

// "/" + name of every row that the typed name may have meant, sorted.
std::vector<std::string> Suggest(std::string_view typed);

// The Levenshtein distance between two texts taken as code points.
size_t distance(std::string_view a, std::string_view b);  // NOLINT(readability-identifier-naming)

}  // namespace hv::cli::chat
