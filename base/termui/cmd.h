// Messages and commands of the event loop. A message is any value; a model
// asks with std::any_cast which kind it got. A command runs on a task of
// its own and answers one message (or none).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/rt/context.h"
#include "base/termui/keys.h"

namespace hv::termui {

using Msg = std::any;

// A key the person pressed.
struct KeyMsg {
  Key key;
};
// The terminal's size: sent when the program starts and after each change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

class Cmd {
 public:
  // Runs with the program's context, which ends when the program does.
  using Fn = std::function<Msg(const rt::ContextPtr&)>;

  Cmd() = default;  // nothing to do
  explicit Cmd(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  bool Empty() const { return !fn_ && batch_.empty() && !quit_; }

  // For the loop and for tests: what the command holds.
  bool IsQuit() const { return quit_; }
  const std::vector<Cmd>& Parts() const { return batch_; }
  // Runs the command's own work here (null for a batch or Quit).
  Msg RunHere(const rt::ContextPtr& ctx) const { return fn_ ? (*fn_)(ctx) : Msg{}; }
  bool HasWork() const { return static_cast<bool>(fn_); }

 private:
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Quit();
  std::shared_ptr<Fn> fn_;
  std::vector<Cmd> batch_;
  bool quit_ = false;
};

// Runs every command, each on its own task; empty ones are skipped.
Cmd Batch(std::vector<Cmd> cmds);
// Answers fn() once `d` has passed (nothing when the program ends first).
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg()> fn);
// Ends the program.
Cmd Quit();

}  // namespace hv::termui
