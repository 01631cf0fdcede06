#include "base/rt/task_group.h"

#include <cstdio>

#include "base/rt/thread.h"
#include "base/rt/time.h"

namespace hv::rt {

TaskGroup::TaskGroup(ExceptionHandler onException) : onException_(std::move(onException)) {
  if (!onException_) {
    onException_ = [](std::string_view task, std::string_view what) {
      std::fprintf(stderr, "task %.*s: uncaught exception: %.*s\n", static_cast<int>(task.size()),
                   task.data(), static_cast<int>(what.size()), what.data());
    };
  }
}

TaskGroup::~TaskGroup() { Join(); }

Status TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  // The threads of tasks that have ended are joined first, so that their
  // stacks do not pile up in a group that lives as long as the program.
  // They are past their last use of the group: joining waits at most for
  // their exit.
  std::vector<pthread_t> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended.swap(unjoined_);
  }
  for (pthread_t t : ended) pthread_join(t, nullptr);

  // The lock is held while the thread starts so that it cannot report its
  // end before it is counted.
  std::lock_guard<std::mutex> lock(mu_);
  pthread_t tid;
  std::string taskName = name;
  Status st = StartThread(
      std::move(name),
      [this, taskName = std::move(taskName), fn = std::move(fn)]() mutable {
        try {
          fn();
        } catch (...) {
          std::string what = detail::CurrentExceptionText();
          try {
            onException_(taskName, what);
          } catch (...) {
            std::fprintf(stderr, "task %s: exception handler threw\n", taskName.c_str());
          }
        }
        fn = nullptr;  // captures go while the group still waits for us
        // The last use of the group: the thread only returns after this.
        std::lock_guard<std::mutex> done(mu_);
        unjoined_.push_back(pthread_self());
        running_--;
        ended_.notify_all();
      },
      &tid);
  if (!st) return st;
  running_++;
  return Ok();
}

// Joins the threads of ended tasks; called with running_ == 0, returns with
// the lock held.
void TaskGroup::JoinEnded(std::unique_lock<std::mutex>& lock) {
  while (running_ == 0 && !unjoined_.empty()) {
    std::vector<pthread_t> threads;
    threads.swap(unjoined_);
    lock.unlock();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    lock.lock();
  }
}

void TaskGroup::Join() {
  std::unique_lock<std::mutex> lock(mu_);
  do {
    ended_.wait(lock, [this] { return running_ == 0; });
    JoinEnded(lock);
  } while (running_ != 0);
}

bool TaskGroup::JoinFor(std::chrono::nanoseconds timeout) {
  auto deadline = AddSaturated(std::chrono::steady_clock::now(), timeout);
  std::unique_lock<std::mutex> lock(mu_);
  do {
    if (!ended_.wait_until(lock, deadline, [this] { return running_ == 0; })) return false;
    JoinEnded(lock);
  } while (running_ != 0);
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace hv::rt
