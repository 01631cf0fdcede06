/*
 * Steps a spinner through its frames: a tick that Update accepts advances the frame and returns
 * the command for the next tick, so the animation runs only while its messages are fed back.
 */
#include "base/termui/spinner.h"

#include <atomic>

namespace hv::termui {
namespace {
std::atomic<uint64_t> nextSpinnerId{1};
}  // namespace

Spinner::Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(nextSpinnerId++) {
  // One empty frame stands in for an empty list, so View has something to return and the modulo in
  // Update never divides by zero.
  if (frames_.empty()) frames_.emplace_back();
}

Cmd Spinner::Next() const {
  SpinnerTickMsg m{id_, gen_};
  return termui::Tick(interval_, [m] { return Msg(m); });
}

Cmd Spinner::Tick() {
  gen_++;
  return Next();
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = std::any_cast<SpinnerTickMsg>(&msg);
  if (t == nullptr || t->id != id_ || t->gen != gen_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  return Next();
}

}  // namespace hv::termui
