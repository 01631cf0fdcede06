// Internal: a list of callbacks that run without the list's lock held, and
// whose removal waits for a run in progress on another thread, so that a
// callback never outlives the owner that unregistered it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/rt/thread.h"

namespace hv::rt::detail {

template <class... Args>
class CallbackList {
 public:
  using Fn = std::function<void(Args...)>;

  // Adds `fn` and returns its id (never 0). Once closed, adds nothing,
  // leaves `fn` untouched and returns 0.
  uint64_t Add(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    uint64_t id = nextId_++;
    fns_.emplace(id, std::move(fn));
    return id;
  }

  // Removes the callback. When it is running on another thread, waits
  // until it has returned; on the running thread itself, returns at once.
  void Remove(uint64_t id) {
    Fn dropped;  // destroyed after the lock is released
    std::unique_lock<std::mutex> lock(mu_);
    auto it = fns_.find(id);
    if (it != fns_.end()) {
      dropped = std::move(it->second);
      fns_.erase(it);
    }
    // RunEach keeps a running callback listed, so this is checked either way.
    if (running_ == id && runner_ != std::this_thread::get_id()) {
      done_.wait(lock, [&] { return running_ != id; });
    }
    lock.unlock();
  }

  // Closes the list and runs each callback once, removing it.
  void CloseAndRun(Args... args) {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    while (!fns_.empty()) {
      auto it = fns_.begin();
      uint64_t id = it->first;
      Fn fn = std::move(it->second);
      fns_.erase(it);
      RunOne(lock, id, fn, args...);
    }
  }

  // Runs every callback present now, keeping them registered.
  void RunEach(Args... args) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<uint64_t> ids;
    ids.reserve(fns_.size());
    for (const auto& kv : fns_) ids.push_back(kv.first);
    for (uint64_t id : ids) {
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;
      Fn fn = it->second;
      RunOne(lock, id, fn, args...);
    }
  }

  // Drops every pending callback without running it.
  void Clear() {
    std::map<uint64_t, Fn> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(fns_);
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fns_.size();
  }

 private:
  // Called and returns with `lock` held; runs `fn` without it.
  void RunOne(std::unique_lock<std::mutex>& lock, uint64_t id, Fn& fn, Args... args) {
    running_ = id;
    runner_ = std::this_thread::get_id();
    lock.unlock();
    try {
      fn(args...);
    } catch (...) {
      ReportEscapedException("callback");
    }
    fn = nullptr;  // its captures go before anyone waiting is released
    lock.lock();
    running_ = 0;
    done_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<uint64_t, Fn> fns_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
  uint64_t running_ = 0;
  std::thread::id runner_;
};

}  // namespace hv::rt::detail
