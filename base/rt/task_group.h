// Named tasks on threads with small stacks, joined together. The threads of
// ended tasks are reaped by the next Spawn, so a group that lives as long as
// the program can run any number of short tasks.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::rt {

class TaskGroup {
 public:
  // Told about an exception that escaped a task (the task has ended; the
  // process goes on). Runs on the task's thread.
  using ExceptionHandler = std::function<void(std::string_view task, std::string_view what)>;

  // Without a handler, escaped exceptions are written to stderr.
  explicit TaskGroup(ExceptionHandler onException = nullptr);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task: their captures must stay valid until they end.
  ~TaskGroup();

  // Starts `fn` on a new thread named `name` (cut to 15 bytes). Tasks may
  // spawn more tasks into the group.
  Status Spawn(std::string name, std::function<void()> fn);

  // Waits until every task has ended.
  void Join();
  // Waits at most `timeout`; true when every task has ended.
  bool JoinFor(std::chrono::nanoseconds timeout);

  // How many tasks are still running.
  size_t Running() const;

 private:
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  ExceptionHandler onException_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  size_t running_ = 0;
  // Threads whose tasks have ended, joined by the next Spawn or Join; at
  // most as many as were running at the last Spawn.
  std::vector<pthread_t> unjoined_;
};

}  // namespace hv::rt
