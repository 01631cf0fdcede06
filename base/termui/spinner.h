// A spinner: frames shown in turn, one step per interval while its ticks
// keep coming.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/termui/cmd.h"

namespace hv::termui {

// One step of a spinner. Each spinner has its own id, and each chain of
// ticks its generation: starting the spinner again starts a new chain and
// the old chain's next tick is dropped, so two chains never run at once.
struct SpinnerTickMsg {
  uint64_t id = 0;
  uint64_t gen = 0;
};

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval);

  // Starts a chain of ticks (ending any earlier one).
  Cmd Tick();
  // A tick of the current chain advances a frame and arms the next tick;
  // anything else is ignored (an empty command).
  Cmd Update(const Msg& msg);
  // The current frame.
  const std::string& View() const { return frames_[frame_]; }
  uint64_t Id() const { return id_; }

 private:
  Cmd Next() const;

  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_;
  uint64_t id_;
  uint64_t gen_ = 0;
  size_t frame_ = 0;
};

}  // namespace hv::termui
