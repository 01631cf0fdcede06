// What a test double was asked, in the order it was asked, from any task.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hv::testsupport {

class CallLog {
 public:
  // Adds one entry.
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(what));
  }
  // Every entry so far, oldest first.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace hv::testsupport
