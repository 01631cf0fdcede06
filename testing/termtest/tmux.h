// Runs a program in a private tmux server, sends it keys and reads what
// its screen shows: snapshots of a real terminal for tests. Waits have
// deadlines and look for text; nothing asserts on time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::termtest {

class Tmux {
 public:
  // A server of its own (-L, no configuration) with one window of
  // width × height running `command` under TERM=xterm-256color.
  static Result<Tmux> Start(const std::vector<std::string>& command, int width = 100, int height = 30);
  Tmux(Tmux&& o) noexcept : socket_(std::move(o.socket_)), tmux_(std::move(o.tmux_)) { o.socket_.clear(); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  Tmux& operator=(Tmux&&) = delete;
  // Ends the server and what runs in it.
  ~Tmux();

  // Keys by tmux's names ("Enter", "C-d", "M-Enter", "PPage").
  Status SendKeys(const std::vector<std::string>& keys);
  // Text typed as it is.
  Status Type(std::string_view text);
  // What the window shows, one line per row (trailing blanks dropped).
  Result<std::string> Capture();
  // Captures until the window shows `want`; the last snapshot is in the
  // error when it never does.
  Result<std::string> WaitFor(std::string_view want, std::chrono::seconds deadline = std::chrono::seconds(30));
  // Captures until `done` holds for what the window shows; the last
  // snapshot is in the error when it never does. A program's redraw can
  // reach tmux in pieces, so a test that compares a whole screen waits for
  // the whole screen, not for one line of it.
  Result<std::string> WaitUntil(const std::function<bool(const std::string&)>& done, std::string_view what,
                                std::chrono::seconds deadline = std::chrono::seconds(30));

 private:
  Tmux(std::string socket, std::string tmux) : socket_(std::move(socket)), tmux_(std::move(tmux)) {}
  Result<std::string> Call(std::vector<std::string> args);

  std::string socket_;
  std::string tmux_;
};

// The command that runs `program` with `env` ("K=V" entries) in a shell
// which, once the program has ended, prints "exit status N", then "modes
// kept" when the terminal's modes are as they were before, and stays, so
// the last screen can still be read. The two records of the modes are
// written into `scratchDir`.
std::vector<std::string> ReportingShell(const std::string& program, const std::vector<std::string>& env,
                                        const std::string& scratchDir);

// Spinner frames (braille characters) as "*", so snapshots compare.
std::string MaskSpinner(std::string_view screen);

}  // namespace hv::termtest
