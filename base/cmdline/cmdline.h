// A program's table of command words and the runner that picks a row for
// a command line. Each program keeps its own invocation record and its
// own answer (the row's `run`), and reports an empty or unknown command
// line in its own words: the runner only says which case it met.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::cmdline {

// What a row's run receives of the arguments after its word.
enum class Args {
  Rest,        // all of them
  SubCommand,  // all of them, of which there must be at least one
  Ignored,     // none
};

// One row of a word table. A program that needs one more fact per word
// derives its row from this one.
template <class Run>
struct Word {
  // The word as typed; words match exactly.
  std::string_view name;
  // The command's form as the program's usage shows it ("" for a word the
  // usage does not show).
  std::string_view usage;
  // The command's own flags, for reference ("" when it has none).
  std::string_view flags;
  Args args = Args::Rest;
  Run run;
};

// Why Pick found no row to run.
enum class Miss {
  None,          // a row was found and gets its arguments
  Empty,         // the command line has no word
  Unknown,       // no row has the first word's name
  NoSubCommand,  // the row wants a sub-command and nothing follows its word
};

// What Pick makes of a command line.
template <class Row>
struct Picked {
  Miss miss = Miss::None;
  // The row for None and NoSubCommand; null otherwise.
  const Row* row = nullptr;
  // What the row's run receives (empty unless miss is None).
  std::vector<std::string> args;
};

// The rows of one program in lookup order. Row is Word<Run> or a type
// derived from it; the table does not own them.
template <class Row>
class Table {
 public:
  constexpr Table(std::span<const Row> rows) : rows_(rows) {}  // NOLINT(google-explicit-constructor)

  std::span<const Row> Rows() const { return rows_; }

  // The first row named `name`; null when none is.
  const Row* Find(std::string_view name) const {
    for (const Row& r : rows_) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // The row named by the first word of `line` and the arguments its Args
  // gives it. Looks only at the first word: flags a program takes before
  // its word are the program's to remove first.
  Picked<Row> Pick(const std::vector<std::string>& line) const {
    Picked<Row> p;
    if (line.empty()) {
      p.miss = Miss::Empty;
      return p;
    }
    p.row = Find(line.front());
    if (p.row == nullptr) {
      p.miss = Miss::Unknown;
      return p;
    }
    switch (p.row->args) {
      case Args::SubCommand:
        if (line.size() < 2) {
          p.miss = Miss::NoSubCommand;
          return p;
        }
        [[fallthrough]];
      case Args::Rest: p.args.assign(line.begin() + 1, line.end()); break;
      case Args::Ignored: break;
    }
    return p;
  }

  // The non-empty usages of the rows in table order, `sep` between them.
  std::string JoinUsage(std::string_view sep) const {
    std::string out;
    for (const Row& r : rows_) {
      if (r.usage.empty()) continue;
      if (!out.empty()) out += sep;
      out += r.usage;
    }
    return out;
  }

 private:
  std::span<const Row> rows_;
};

template <class Row, size_t N>
Table(const Row (&)[N]) -> Table<Row>;

}  // namespace hv::cmdline
