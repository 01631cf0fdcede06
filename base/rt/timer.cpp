#include "base/rt/timer.h"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "base/rt/callbacks.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"

namespace hv::rt {

struct TimerHandle::Entry {
  static constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();
  std::chrono::steady_clock::time_point when;
  uint64_t seq = 0;  // keeps equal deadlines in the order they were set
  std::function<void()> fn;
  size_t index = kNotQueued;  // position in the heap while pending
};

namespace detail {

// A min-heap of pending entries that knows each entry's position, so Stop
// removes an entry at once instead of leaving it until its time.
class TimerQueue {
  using EntryPtr = std::shared_ptr<TimerHandle::Entry>;

 public:
  static TimerQueue& Get() {
    // Never destroyed: the detached thread may still run during exit.
    static TimerQueue* t = new TimerQueue();
    return *t;
  }

  void Add(const EntryPtr& e) {
    std::lock_guard<std::mutex> lock(mu_);
    e->seq = nextSeq_++;
    e->index = heap_.size();
    heap_.push_back(e);
    Up(e->index);
    if (!started_) {
      Status st = StartThread("hv-timer", [this] { Run(); });
      if (st) {
        started_ = true;
      } else {
        std::fprintf(stderr, "timer: %s\n", st.error().Message().c_str());  // retried by the next Add
      }
    }
    // The thread looks at the heap again at wakeAt_ unprompted; only an
    // entry due before that needs it woken. A poll or a flush arms a
    // timer that is stopped before it fires, each later than the last,
    // so most arming wakes no one.
    if (e->when < wakeAt_) {
      wakeAt_ = Time::min();
      wake_.notify_one();
    }
  }

  bool Stop(const EntryPtr& e) {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    if (e->index == TimerHandle::Entry::kNotQueued) return false;
    RemoveAt(e->index);
    dropped = std::move(e->fn);
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wakeAt_ = Time::max();
        wake_.wait(lock);
        continue;
      }
      auto when = heap_.front()->when;
      if (std::chrono::steady_clock::now() < when) {
        wakeAt_ = when;
        wake_.wait_until(lock, when);
        continue;
      }
      wakeAt_ = Time::min();  // looks again after this entry
      EntryPtr e = heap_.front();
      RemoveAt(0);
      std::function<void()> fn = std::move(e->fn);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        detail::ReportEscapedException("timer");
      }
      fn = nullptr;
      e.reset();
      lock.lock();
    }
  }

  static bool Less(const EntryPtr& a, const EntryPtr& b) {
    return a->when != b->when ? a->when < b->when : a->seq < b->seq;
  }

  void Swap(size_t i, size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i]->index = i;
    heap_[j]->index = j;
  }

  void Up(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Less(heap_[i], heap_[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }

  void Down(size_t i) {
    for (;;) {
      size_t least = i;
      size_t l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && Less(heap_[l], heap_[least])) least = l;
      if (r < heap_.size() && Less(heap_[r], heap_[least])) least = r;
      if (least == i) return;
      Swap(i, least);
      i = least;
    }
  }

  void RemoveAt(size_t i) {
    heap_[i]->index = TimerHandle::Entry::kNotQueued;
    size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = std::move(heap_[last]);
      heap_[i]->index = i;
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      Down(i);
      Up(i);
    }
  }

  using Time = std::chrono::steady_clock::time_point;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<EntryPtr> heap_;
  // When the thread next looks at the heap without being woken: the end
  // of its wait, or min() while it runs (or has been woken, or is yet to
  // start).
  Time wakeAt_ = Time::min();
  uint64_t nextSeq_ = 0;
  bool started_ = false;
};

}  // namespace detail

bool TimerHandle::Stop() {
  if (!entry_) return false;
  return detail::TimerQueue::Get().Stop(entry_);
}

TimerHandle AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto e = std::make_shared<TimerHandle::Entry>();
  e->when = AddSaturated(std::chrono::steady_clock::now(), d);
  e->fn = std::move(fn);
  detail::TimerQueue::Get().Add(e);
  return TimerHandle(std::move(e));
}

}  // namespace hv::rt
