#include "base/rt/signals.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fmt/fmt.h"
#include "base/rt/callbacks.h"
#include "base/rt/thread.h"

namespace hv::rt {

namespace {

struct HubState {
  std::mutex mu;
  sigset_t waited;   // the signals BlockSignals blocked
  sigset_t held;     // those of them that wait for a subscriber
  sigset_t waiting;  // held ones that came while nobody subscribed
  bool started = false;
  std::array<int, NSIG> subscribers{};
  detail::CallbackList<int> callbacks;
};

HubState& Hub() {
  static HubState* state = [] {
    auto* s = new HubState();  // never destroyed: its thread runs until exit
    sigemptyset(&s->waited);
    sigemptyset(&s->held);
    sigemptyset(&s->waiting);
    return s;
  }();
  return *state;
}

bool Valid(int sig) { return sig > 0 && sig < NSIG; }

// What the signal would have done unblocked: end the process, stop it, or
// nothing. Only this thread lets it through, and only for this moment.
void DefaultAction(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void Deliver(int sig) {
  HubState& hub = Hub();
  int subscribers;
  {
    std::lock_guard<std::mutex> lock(hub.mu);
    subscribers = hub.subscribers[sig];
    if (subscribers == 0 && sigismember(&hub.held, sig) == 1) {
      sigaddset(&hub.waiting, sig);
      return;
    }
  }
  if (subscribers == 0) {
    DefaultAction(sig);
    return;
  }
  hub.callbacks.RunEach(sig);
}

void Run(sigset_t waited) {
  for (;;) {
    int sig = 0;
    if (sigwait(&waited, &sig) != 0) continue;
    Deliver(sig);
  }
}

}  // namespace

Status BlockSignals(const std::vector<int>& signals, const std::vector<int>& held) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) {
    if (!Valid(sig) || sigaddset(&set, sig) != 0) return Errorf("block signals: bad signal %d", sig);
  }
  for (int sig : held) {
    if (!Valid(sig) || sigismember(&set, sig) != 1)
      return Errorf("block signals: held signal %d is not blocked", sig);
  }
  HubState& hub = Hub();
  std::lock_guard<std::mutex> lock(hub.mu);
  if (hub.started) {
    // The signal thread waits on the set it started with; a signal blocked
    // now would be held back for ever instead of delivered.
    for (int sig : signals) {
      if (sigismember(&hub.waited, sig) != 1) {
        return Errorf("block signals: signal %d comes after the signal thread started", sig);
      }
    }
  }
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Errorf("block signals: %s", std::strerror(rc));
  }
  for (int sig : held) sigaddset(&hub.held, sig);
  if (hub.started) return Ok();
  for (int sig : signals) sigaddset(&hub.waited, sig);
  sigset_t waited = hub.waited;
  HV_TRY(StartThread("hv-signals", [waited] { Run(waited); }));
  hub.started = true;
  return Ok();
}

namespace {

void SetSIGPIPE(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

void IgnoreSIGPIPE() { SetSIGPIPE(SIG_IGN); }

void ResetSignalsForChild() {
  SetSIGPIPE(SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    id_ = std::exchange(o.id_, 0);
    signals_ = std::move(o.signals_);
    o.signals_.clear();
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ != 0) SignalHub::Get().Unsubscribe(id_, signals_);
  id_ = 0;
  signals_.clear();
}

SignalHub& SignalHub::Get() {
  static SignalHub* hub = new SignalHub();
  return *hub;
}

Result<Subscription> SignalHub::Subscribe(const std::vector<int>& signals, std::function<void(int)> fn) {
  HubState& hub = Hub();
  std::vector<int> wanted;
  {
    std::lock_guard<std::mutex> lock(hub.mu);
    for (int sig : signals) {
      if (!Valid(sig) || !hub.started || sigismember(&hub.waited, sig) != 1) {
        return Errorf("signal %d is not blocked for delivery", sig);
      }
      bool seen = false;
      for (int w : wanted) seen = seen || w == sig;
      if (!seen) wanted.push_back(sig);
    }
  }
  Subscription sub;
  sub.signals_ = wanted;
  auto deliver = [wanted, fn = std::move(fn)](int sig) {
    for (int w : wanted) {
      if (w == sig) {
        fn(sig);
        return;
      }
    }
  };
  std::vector<int> came;
  {
    // Counted and added at once, so a signal never finds one without the
    // other and takes its default action under a live subscriber.
    std::lock_guard<std::mutex> lock(hub.mu);
    sub.id_ = hub.callbacks.Add(deliver);
    for (int sig : wanted) {
      hub.subscribers[sig]++;
      if (sigismember(&hub.waiting, sig) == 1) {
        sigdelset(&hub.waiting, sig);
        came.push_back(sig);
      }
    }
  }
  // Handed over here and now, so that the subscriber has heard of them
  // when Subscribe returns (fn only signals, wherever it runs).
  for (int sig : came) deliver(sig);
  return sub;
}

void SignalHub::Unsubscribe(uint64_t id, const std::vector<int>& signals) {
  HubState& hub = Hub();
  // Removed before it is uncounted: a signal arriving in between is lost
  // rather than taking its default action while subscribed. Not under
  // hub.mu: Remove may wait for a delivery that unsubscribes itself.
  hub.callbacks.Remove(id);
  std::lock_guard<std::mutex> lock(hub.mu);
  for (int sig : signals) hub.subscribers[sig]--;
}

Result<std::pair<ContextPtr, CancelFunc>> NotifyContext(const ContextPtr& parent,
                                                        const std::vector<int>& signals) {
  auto [ctx, cancel] = WithCancel(parent);
  // The subscription lives in the context's own callback, which drops it
  // when the context ends for any reason; the hub holds the context only
  // weakly, so dropping the context unsubscribes too.
  struct Link {
    Subscription sub;
    Registration onEnd;
  };
  auto link = std::make_shared<Link>();
  link->sub = HV_TRY(SignalHub::Get().Subscribe(signals, [end = detail::WeakCancel(ctx)](int) { end(); }));
  link->onEnd = ctx->OnDone([link] { link->sub.Reset(); });
  return std::make_pair(ctx, cancel);
}

}  // namespace hv::rt
