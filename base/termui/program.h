// The event loop: one model on one task. Init answers a first command,
// Update one command per message, View the frame to draw. Commands run on
// tasks of their own and answer through a queue that wakes the loop; the
// terminal is used only from the loop's task.
#pragma once

#include <memory>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"
#include "base/termui/cmd.h"
#include "base/termui/frame.h"
#include "base/termui/keys.h"

namespace hv::termui {

// How a program ended other than by Quit.
inline const Sentinel ErrCancelled{"cancelled"};  // its context ended
inline const Sentinel ErrKilled{"killed"};        // SIGTERM or SIGHUP

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

// The terminal as the loop sees it. Every member is called from the loop's
// task only.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw mode without line translation, the alternate screen, colours.
  virtual Status Start() = 0;
  // Puts the terminal back as Start found it; safe to call twice, and
  // after a Start that failed.
  virtual void Stop() = 0;
  // Readable when input waits.
  virtual int InputFd() const = 0;
  // Everything that waits now (perhaps nothing).
  virtual std::vector<Input> Read() = 0;
  // The size the terminal reports now (0 × 0 when unknown).
  virtual Size QuerySize() = 0;
  // Tells the back end the terminal has this size now.
  virtual void Resize(Size size) = 0;
  virtual void Draw(const Frame& frame) = 0;
};

// The terminal on the process's controlling terminal (stdin, stdout),
// through ncurses.
std::unique_ptr<Terminal> NewTerminal();

// Runs `model` on `term` until Quit (Ok), until ctx ends (ErrCancelled) or
// until SIGTERM or SIGHUP arrives (ErrKilled). The terminal is put back on
// every way out, an exception at the loop's root included (its text is
// returned as the error). The window size is sent at start and after every
// SIGWINCH. SIGWINCH, SIGTERM and SIGHUP must be among the signals main
// handed to rt::BlockSignals; Run fails before it touches the terminal
// otherwise.
Status Run(const rt::ContextPtr& ctx, Model& model, Terminal& term);

}  // namespace hv::termui
