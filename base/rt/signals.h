// Signals delivered as ordinary calls: main blocks the signals it handles
// before any thread starts, and one thread takes them with sigwait and
// hands each to its subscribers.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::rt {

// Blocks `signals` on the calling thread (and so in every thread it starts
// later) and starts the signal thread that waits for them. Call it once,
// in main, before any other thread starts, with every signal the program
// handles: once the signal thread runs, a signal it does not wait for is
// refused. A blocked signal that nobody subscribes to takes its default
// action when it arrives, as if it had never been blocked, unless it is
// one of `held` (which must be among `signals`): such a signal waits for
// the next subscriber instead, and never takes its default action. A
// program that answers a signal only once it is ready (a run that stops
// its work on SIGTERM) holds it, so that one arriving while it starts is
// answered rather than ending the process half-way.
Status BlockSignals(const std::vector<int>& signals, const std::vector<int>& held = {});

// Lets writes to a closed pipe or socket fail with EPIPE instead of ending
// the process.
void IgnoreSIGPIPE();

// For a child between fork and exec (async-signal-safe): gives back
// SIGPIPE's default action and unblocks every signal, since both survive
// exec.
void ResetSignalsForChild();

// Ends a subscription when destroyed (or Reset); waits for a delivery in
// progress on another thread, like Registration.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  friend class SignalHub;
  uint64_t id_ = 0;
  std::vector<int> signals_;
};

class SignalHub {
 public:
  static SignalHub& Get();

  // Calls `fn` on the signal thread with each of `signals` that arrives;
  // each held one that came while nobody subscribed to it is handed to
  // `fn` on the calling thread before Subscribe returns, so a program that
  // subscribes and then looks at what `fn` set sees it. `fn` only signals
  // (notify, cancel, write to an eventfd). Fails for a signal that
  // BlockSignals did not block: it could never be delivered here.
  Result<Subscription> Subscribe(const std::vector<int>& signals, std::function<void(int)> fn);

 private:
  friend class Subscription;
  SignalHub() = default;
  void Unsubscribe(uint64_t id, const std::vector<int>& signals);
};

// A child of `parent` cancelled when one of `signals` arrives (Go's
// signal.NotifyContext). After that the signals are no longer taken, so a
// second SIGINT ends the process (unless it is held). The returned func
// stops it early.
Result<std::pair<ContextPtr, CancelFunc>> NotifyContext(const ContextPtr& parent,
                                                        const std::vector<int>& signals);

}  // namespace hv::rt
