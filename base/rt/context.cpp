#include "base/rt/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/rt/callbacks.h"
#include "base/rt/time.h"
#include "base/rt/timer.h"

namespace hv::rt {

struct Context::State {
  // Set once, when the context ends; null before.
  std::atomic<const Sentinel*> err{nullptr};
  // False for contexts that can never end (Background, Detached): they
  // keep no callbacks at all.
  bool canEnd = true;
  std::optional<SteadyTime> deadline;
  // Kept alive so that a grandparent's end still reaches this context.
  ContextPtr parent;

  std::mutex mu;  // guards the two handles below and the waits
  std::condition_variable ended;
  Registration parentHook;
  TimerHandle timer;

  detail::CallbackList<> callbacks;
};

struct ContextAccess {
  static ContextPtr Make() { return ContextPtr(new Context()); }
  static Context::State& S(const Context& c) { return *c.state_; }

  // Ends `c` with `why` unless it has ended already. Takes no lock across
  // the callbacks, so it is safe under the caller's own locks.
  static void Cancel(Context& c, const Sentinel& why) {
    Context::State& s = *c.state_;
    Registration hook;
    TimerHandle timer;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.err.load(std::memory_order_relaxed) != nullptr) return;
      s.err.store(&why, std::memory_order_release);
      hook = std::move(s.parentHook);
      timer = std::move(s.timer);
    }
    s.ended.notify_all();
    hook.Reset();  // unhook from the parent: it need not reach us any more
    timer.Stop();
    s.callbacks.CloseAndRun();
  }

  // Makes `child` end with `parent`, carrying the parent's reason.
  static void HookToParent(const ContextPtr& child) {
    Context::State& s = *child->state_;
    if (!s.parent || !s.parent->state_->canEnd) return;
    std::weak_ptr<Context> weak = child;
    Registration hook = s.parent->OnDone([weak] {
      if (ContextPtr c = weak.lock()) {
        const Sentinel* why = c->state_->parent->state_->err.load(std::memory_order_acquire);
        Cancel(*c, *why);
      }
    });
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.err.load(std::memory_order_relaxed) == nullptr) s.parentHook = std::move(hook);
    // else: ended meanwhile; `hook` is released after the lock
  }

  static void ArmTimer(const ContextPtr& child, SteadyTime deadline) {
    std::weak_ptr<Context> weak = child;
    TimerHandle timer = AfterFunc(deadline - std::chrono::steady_clock::now(), [weak] {
      if (ContextPtr c = weak.lock()) Cancel(*c, DeadlineExceeded);
    });
    Context::State& s = *child->state_;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.err.load(std::memory_order_relaxed) == nullptr) {
        s.timer = std::move(timer);
        return;
      }
    }
    timer.Stop();
  }

  static CancelFunc CancelOf(const ContextPtr& c) {
    // The func keeps the context: callbacks registered on it still run when
    // it is called after the caller dropped its own reference.
    return [c] { Cancel(*c, Canceled); };
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context::~Context() {
  State& s = *state_;
  // No canceller can be running: each holds a reference while it runs.
  s.parentHook.Reset();
  s.timer.Stop();
  s.callbacks.Clear();
}

bool Context::Done() const { return state_->err.load(std::memory_order_acquire) != nullptr; }

bool Context::CanEnd() const { return state_->canEnd; }

Status Context::Err() const {
  const Sentinel* why = state_->err.load(std::memory_order_acquire);
  if (why == nullptr) return Ok();
  return *why;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->ended.wait_until(lock, t, [this] { return Done(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(AddSaturated(std::chrono::steady_clock::now(), d));
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->ended.wait(lock, [this] { return Done(); });
}

Registration Context::OnDone(std::function<void()> fn) {
  if (!fn || !state_->canEnd) return Registration();
  uint64_t id = state_->callbacks.Add(std::move(fn));
  if (id == 0) {  // ended already: Add left `fn` to us
    fn();
    return Registration();
  }
  return Registration(weak_from_this(), id);
}

Registration::Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (id_ != 0) {
    if (ContextPtr c = ctx_.lock()) c->state_->callbacks.Remove(id_);
  }
  ctx_.reset();
  id_ = 0;
}

ContextPtr Background() {
  // Never destroyed, so it stays usable while statics are torn down.
  static const ContextPtr* background = [] {
    ContextPtr c = ContextAccess::Make();
    ContextAccess::S(*c).canEnd = false;
    return new ContextPtr(std::move(c));
  }();
  return *background;
}

ContextPtr Detached(const ContextPtr&) {
  ContextPtr c = ContextAccess::Make();
  ContextAccess::S(*c).canEnd = false;
  return c;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr c = ContextAccess::Make();
  auto& s = ContextAccess::S(*c);
  s.parent = parent;
  s.deadline = parent->Deadline();
  ContextAccess::HookToParent(c);
  return {c, ContextAccess::CancelOf(c)};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  std::optional<SteadyTime> inherited = parent->Deadline();
  if (inherited && *inherited <= deadline) {
    return WithCancel(parent);  // the parent ends first and says why
  }
  ContextPtr c = ContextAccess::Make();
  auto& s = ContextAccess::S(*c);
  s.parent = parent;
  s.deadline = deadline;
  ContextAccess::HookToParent(c);
  if (deadline <= std::chrono::steady_clock::now()) {
    ContextAccess::Cancel(*c, DeadlineExceeded);
  } else {
    ContextAccess::ArmTimer(c, deadline);
  }
  return {c, ContextAccess::CancelOf(c)};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, AddSaturated(std::chrono::steady_clock::now(), timeout));
}

namespace detail {
CancelFunc WeakCancel(const ContextPtr& c) {
  if (!ContextAccess::S(*c).canEnd) return [] {};
  std::weak_ptr<Context> weak = c;
  return [weak] {
    if (ContextPtr strong = weak.lock()) ContextAccess::Cancel(*strong, Canceled);
  };
}

void Expire(const ContextPtr& c) {
  if (ContextAccess::S(*c).canEnd) ContextAccess::Cancel(*c, DeadlineExceeded);
}

size_t CallbackCount(const Context& c) { return ContextAccess::S(c).callbacks.Size(); }
}  // namespace detail

}  // namespace hv::rt
