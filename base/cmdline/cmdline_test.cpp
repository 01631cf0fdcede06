#include "base/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::cmdline {
namespace {

using CountFn = int (*)(const std::vector<std::string>&);
using Row = Word<CountFn>;

int Count(const std::vector<std::string>& args) { return static_cast<int>(args.size()); }

constexpr Row kRows[] = {
    {"run", "run [-x]", "-x", Args::Rest, Count},
    {"service", "service install|service uninstall", "", Args::SubCommand, Count},
    {"status", "status", "", Args::Ignored, Count},
    {"hidden", "", "", Args::Rest, Count},
    {"run", "run again", "", Args::Ignored, Count},
};

TEST(Table, Pick) {
  const Table table(kRows);
  struct Case {
    std::vector<std::string> line;
    Miss miss;
    const Row* row;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, Miss::Empty, nullptr, {}},
      {{"nope", "a"}, Miss::Unknown, nullptr, {}},
      {{"Run"}, Miss::Unknown, nullptr, {}},
      {{"-x", "run"}, Miss::Unknown, nullptr, {}},
      {{"run"}, Miss::None, &kRows[0], {}},
      {{"run", "-x", "a"}, Miss::None, &kRows[0], {"-x", "a"}},
      {{"service"}, Miss::NoSubCommand, &kRows[1], {}},
      {{"service", "install", "--linger"}, Miss::None, &kRows[1], {"install", "--linger"}},
      {{"status", "a", "b"}, Miss::None, &kRows[2], {}},
      {{"hidden", ""}, Miss::None, &kRows[3], {""}},
  };
  for (const auto& c : cases) {
    const std::string what = c.line.empty() ? "(empty)" : c.line.front();
    Picked<Row> p = table.Pick(c.line);
    EXPECT_EQ(p.miss, c.miss) << what;
    EXPECT_EQ(p.row, c.row) << what;
    EXPECT_EQ(p.args, c.args) << what;
  }
}

TEST(Table, FindTakesTheFirstRowOfAName) {
  const Table table(kRows);
  EXPECT_EQ(table.Find("run"), &kRows[0]);
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_EQ(table.Rows().size(), 5U);
  EXPECT_EQ(table.Find("service")->run({"a", "b"}), 2);
}

TEST(Table, JoinUsageSkipsRowsWithout) {
  EXPECT_EQ(Table(kRows).JoinUsage("|"), "run [-x]|service install|service uninstall|status|run again");
  EXPECT_EQ(Table(std::span<const Row>()).JoinUsage("|"), "");
}

// A program's row with one more fact of its own.
struct Command : Row {
  bool early = false;
};

TEST(Table, DerivedRows) {
  const std::vector<Command> rows = {{{"help", "help", "", Args::Ignored, Count}, true},
                                     {{"login", "login", "", Args::Rest, Count}, false}};
  const Table<Command> table(rows);
  Picked<Command> p = table.Pick({"login", "--key"});
  ASSERT_EQ(p.row, &rows[1]);
  EXPECT_FALSE(p.row->early);
  EXPECT_EQ(p.args, std::vector<std::string>{"--key"});
  EXPECT_TRUE(table.Find("help")->early);
}

}  // namespace
}  // namespace hv::cmdline
