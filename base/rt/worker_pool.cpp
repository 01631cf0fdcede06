#include "base/rt/worker_pool.h"

#include "base/rt/thread.h"
#include "base/rt/time.h"

namespace hv::rt {

WorkerPool::WorkerPool(WorkerPoolOptions options) : opts_(std::move(options)) {}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
}

void WorkerPool::SubmitItem(std::unique_ptr<Item> item) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(item));
  work_.notify_one();
  // The lock is held while a thread starts, so that it is counted before
  // it can take anything.
  while (idle_ + starting_ < queue_.size()) {
    if (threads_ < opts_.maxWorkers) {
      pthread_t tid;
      if (!StartThread(opts_.name, [this] { Work(); }, &tid)) return;  // a busy worker takes it
      starting_++;
      live_++;
      threads_++;
    } else if (!ended_.empty()) {
      JoinEnded(lock);
    } else {
      return;  // every worker is busy: the first to finish takes it
    }
  }
}

void WorkerPool::JoinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<pthread_t> done;
  done.swap(ended_);
  lock.unlock();
  for (pthread_t t : done) pthread_join(t, nullptr);
  lock.lock();
  threads_ -= done.size();
  left_.notify_all();  // another joiner may wait for the last of them
}

void WorkerPool::RunItem(Item& item) const {
  try {
    item.Run();
  } catch (...) {
    detail::ReportEscapedException(("worker " + opts_.name).c_str());
  }
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  starting_--;
  idle_++;
  for (;;) {
    const auto until = AddSaturated(std::chrono::steady_clock::now(), opts_.idleTime);
    work_.wait_until(lock, until, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;  // waited long enough, or stopped
    idle_--;
    std::unique_ptr<Item> item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunItem(*item);
    item.reset();  // what it holds goes before the worker is idle again

    bool back = false;
    const std::function<void()> rejoin = [this, &back] {
      if (back) return;
      back = true;
      std::lock_guard<std::mutex> relock(mu_);
      idle_++;
    };
    if (opts_.afterItem) opts_.afterItem(rejoin);
    rejoin();
    lock.lock();
  }
  idle_--;
  live_--;
  // Recorded in the same step as the decision to leave, so whoever finds
  // the limit reached can join this thread; the pool is not touched after.
  ended_.push_back(pthread_self());
  left_.notify_all();
}

bool WorkerPool::HasIdleWorker() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_ > queue_.size();
}

WorkerPool::Counts WorkerPool::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Counts{live_, idle_, queue_.size()};
}

void WorkerPool::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  work_.notify_all();
}

void WorkerPool::Join() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    JoinEnded(lock);
    if (threads_ == 0) return;
    left_.wait(lock, [this] { return !ended_.empty() || threads_ == 0; });
  }
}

bool WorkerPool::JoinFor(std::chrono::nanoseconds timeout) {
  const auto deadline = AddSaturated(std::chrono::steady_clock::now(), timeout);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    JoinEnded(lock);
    if (threads_ == 0) return true;
    if (!left_.wait_until(lock, deadline, [this] { return !ended_.empty() || threads_ == 0; })) return false;
  }
}

}  // namespace hv::rt
