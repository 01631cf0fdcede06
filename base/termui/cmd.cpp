#include "base/termui/cmd.h"

namespace hv::termui {

Cmd Batch(std::vector<Cmd> cmds) {
  Cmd out;
  for (Cmd& c : cmds) {
    if (!c.Empty()) out.batch_.push_back(std::move(c));
  }
  if (out.batch_.size() == 1) return std::move(out.batch_.front());
  return out;
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg()> fn) {
  return Cmd([d, fn = std::move(fn)](const rt::ContextPtr& ctx) -> Msg {
    if (ctx->WaitFor(d)) return {};
    return fn();
  });
}

Cmd Quit() {
  Cmd out;
  out.quit_ = true;
  return out;
}

}  // namespace hv::termui
