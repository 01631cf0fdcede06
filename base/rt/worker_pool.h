// Worker threads that serve queued items, for servers that take one
// connection after another: a worker is started only when no idle one would
// take an item, up to a limit; a worker that waits too long for an item
// leaves; a stop lets what is queued be served and the workers leave.
// Starting a thread for every item made a server accept too slowly under a
// flood of connections; keeping every thread for ever would pin the most it
// ever needed.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hv::rt {

struct WorkerPoolOptions {
  // The workers' thread name (cut to 15 bytes).
  std::string name = "worker";
  // Workers at most, each counted from the start of its thread until that
  // thread has been joined. At the limit an item waits for a busy worker.
  size_t maxWorkers = SIZE_MAX;
  // A worker that has waited this long for an item leaves. Zero: a worker
  // leaves as soon as it finds nothing queued.
  std::chrono::nanoseconds idleTime = std::chrono::seconds(10);
  // Runs on the worker after each item, outside the pool's lock, before it
  // waits for the next. It calls `rejoin` once, which puts the worker back
  // among the idle ones under the pool's lock: a caller that holds a lock
  // of its own around that call makes its own change (giving up the item's
  // room, say) and the worker's return one step for whoever reads both
  // under that lock. Such a lock ranks before the pool's, which the pool
  // never holds while calling out. When it does not call `rejoin`, the
  // pool does as it returns. Empty: the worker goes straight back.
  std::function<void(const std::function<void()>& rejoin)> afterItem;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stop, then Join: items still queued are served first, and the
  // captures of every item must stay valid until then.
  ~WorkerPool();

  // Queues `fn` (callable once, may be move-only) and starts workers while
  // the idle ones and those starting are fewer than the items queued, up
  // to maxWorkers; at the limit it first joins workers that have left.
  // Never waits for an item to be served. When a thread cannot be started,
  // the item waits for a worker that is busy now or one started later.
  // After Stop it still queues and starts workers, which leave once the
  // queue is empty. An exception escaping an item is reported on stderr;
  // its worker goes on.
  template <class Fn>
  void Submit(Fn fn) {
    SubmitItem(std::make_unique<Callable<Fn>>(std::move(fn)));
  }

  // True when more workers wait for an item than items are queued, so the
  // next item is taken at once. Takes the pool's lock.
  bool HasIdleWorker() const;

  struct Counts {
    size_t workers = 0;  // started and not yet left
    size_t idle = 0;     // waiting for an item
    size_t queued = 0;   // submitted and not yet taken
  };
  Counts Now() const;

  // Workers no longer wait for items: each serves what is queued and then
  // leaves. Never waits; later calls do nothing more.
  void Stop();
  // Waits until every worker has left and joins their threads; after Stop
  // that is once the queue has been served. Items left queued because no
  // thread could be started are destroyed unrun with the pool.
  void Join();
  // As Join, waiting at most `timeout`; true when no worker was left.
  // Workers that left are joined either way.
  bool JoinFor(std::chrono::nanoseconds timeout);

 private:
  struct Item {
    virtual ~Item() = default;
    virtual void Run() = 0;
  };
  template <class Fn>
  struct Callable final : Item {
    explicit Callable(Fn f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    Fn fn;
  };

  void SubmitItem(std::unique_ptr<Item> item);
  void Work();
  void RunItem(Item& item) const;
  // Joins the threads in ended_, with the lock held by `lock` (released
  // while joining).
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  const WorkerPoolOptions opts_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;  // an item was queued, or Stop
  std::condition_variable left_;  // a worker left
  std::deque<std::unique_ptr<Item>> queue_;
  size_t idle_ = 0;      // workers waiting for an item
  size_t starting_ = 0;  // started, not yet waiting for one
  size_t live_ = 0;      // started and not yet left
  size_t threads_ = 0;   // started and not yet joined
  std::vector<pthread_t> ended_;  // left, to be joined
  bool stopping_ = false;
};

}  // namespace hv::rt
