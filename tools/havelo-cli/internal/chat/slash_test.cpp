/*
 * Checks the slash-command functions against the real table: splitting a line, unescaping a
 * message, suggesting names, measuring edit distance and printing the help. The expected values
 * name actual rows and aliases, so adding or renaming a command can change the results for
 * suggestions and will change the help text compared at the end.
 */
#include "tools/havelo-cli/internal/chat/slash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hv::cli::chat {
namespace {

using ::testing::ElementsAre;

TEST(ParseSlash, SplitsAtTheFirstSpaceOnly) {
  struct Case {
    std::string line;
    bool slash;
    std::string row;  // "" for no row
    std::string name, args;
  };
  // The name is the typed one in lower case, not the row's: "/Q" gives "q" with the row "exit".
  // Blanks around the arguments go, but those inside stay, as in "open  x". A lone "/" is still a
  // command, with an empty name and no row, while "//help" and blank lines are none at all.
  const Case cases[] = {
      {"/HELP", true, "help", "help", ""},
      {"  /help  ", true, "help", "help", ""},
      {"/?", true, "help", "?", ""},
      {"/Q", true, "exit", "q", ""},
      {"/followups", true, "follow-ups", "followups", ""},
      {"/p 2", true, "persona", "p", "2"},
      {"/tickets   open  x ", true, "tickets", "tickets", "open  x"},
      {"/persona\t2", true, "", "persona\t2", ""},
      {"/", true, "", "", ""},
      {"/nope arg", true, "", "nope", "arg"},
      {"//help", false, "", "", ""},
      {"hello /help", false, "", "", ""},
      {"   ", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseSlash(c.line);
    ASSERT_EQ(got.has_value(), c.slash) << c.line;
    // A line that is no command has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->Command == nullptr ? "" : std::string(got->Command->Name), c.row) << c.line;
    EXPECT_EQ(got->Name, c.name) << c.line;
    EXPECT_EQ(got->Args, c.args) << c.line;
  }
}

// The second line shows that the trimming and the removal go together: the blanks around "//x y"
// are lost along with one slash. Lines without "//" come back exactly as they were.
TEST(Unescape, DropsOneSlashOfADoubleSlashLineOnly) {
  EXPECT_EQ(Unescape("//help"), "/help");
  EXPECT_EQ(Unescape("  //x y  "), "/x y");
  EXPECT_EQ(Unescape("  plain text  "), "  plain text  ");
  EXPECT_EQ(Unescape("/help"), "/help");
}

TEST(Suggest, OffersRowsByPrefixOrAnEditDistanceOfTwo) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  // "quite" starts with the alias "quit", yet the row's main name is offered. "tickt" is two
  // insertions from "tickets" and just passes. "logout" needs three edits to become "login", and
  // "x" needs three to become "exit", so neither is offered. The empty name matches everything and
  // shows that a row with several matching names is listed once.
  const Case cases[] = {
      {"tickt", {"/tickets"}},
      {"resme", {"/resume"}},
      {"lo", {"/login"}},
      {"d", {"/data", "/desktop"}},
      {"de", {"/desktop"}},
      {"quite", {"/exit"}},
      {"help2", {"/help"}},
      {"x", {}},
      {"foo", {}},
      {"logout", {}},
      {"",
       {"/clear", "/data", "/desktop", "/exit", "/follow-ups", "/help", "/login", "/persona", "/resume",
        "/secrets", "/tickets", "/whoami"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Suggest(c.typed), c.want) << c.typed;
}

// Counted in bytes, "hélp" would be 2 away from "help" and the single Chinese character 3 away
// from the empty text. The suggestion alone would not reveal this, since 2 is still within its
// limit.
TEST(Suggest, DistanceCountsCharactersNotBytes) {
  EXPECT_EQ(distance("", ""), 0u);
  EXPECT_EQ(distance("kitten", "sitting"), 3u);
  EXPECT_EQ(distance("h\xC3\xA9lp", "help"), 1u);
  EXPECT_EQ(distance("\xE4\xB8\xAD", ""), 1u);
  EXPECT_THAT(Suggest("h\xC3\xA9lp"), ElementsAre("/help"));
}

// The column starts after 2 characters of indent, the 69 of the longest usage, which is that of
// /tickets, and a gap of 2. A longer usage in the table would shift every row of this expected
// text.
TEST(HelpText, AlignsTheHelpColumnAfter73Characters) {
  EXPECT_EQ(
      HelpText(),
      "Commands (anything else is sent to the persona; start a line with // to send a literal /):\n"
      "  /help                                                                  this list\n"
      "  /persona [handle|number]                                               list the org's personas, or "
      "switch to one (each keeps its own thread)\n"
      "  /secrets                                                               the vault secrets this "
      "identity may run commands with (names only, never values)\n"
      "  /data [db] [sql]                                                       custom data: status, "
      "describe "
      "a database, or run a read query\n"
      "  /tickets [search] | /tickets open <id> | /tickets comment <id> <text>  search, open or comment on "
      "tickets\n"
      "  /desktop                                                               the remote desktop: open "
      "handoffs and where the live-view link went\n"
      "  /follow-ups                                                            open follow-ups the agents "
      "are "
      "tracking\n"
      "  /clear                                                                 clear the screen (the thread "
      "on "
      "the server is kept)\n"
      "  /resume                                                                reload the current persona's "
      "recent history from the server\n"
      "  /login                                                                 sign in as yourself (device "
      "code in the browser)\n"
      "  /whoami                                                                who this CLI speaks as, in "
      "which org\n"
      "  /exit                                                                  leave (Ctrl+C twice also "
      "exits)\n"
      "Keys: Enter sends, Alt+Enter or Ctrl+J adds a line, Up/Down history, PgUp/PgDn scroll, Ctrl+C "
      "interrupts (twice to exit).");
}

}  // namespace
}  // namespace hv::cli::chat
