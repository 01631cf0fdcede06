// The destination shared by copies of a logger.
#pragma once

#include <mutex>
#include <string_view>

#include "base/log/log.h"

namespace hv::log::detail {

class Outputs {
 public:
  explicit Outputs(Destination dest);

  std::chrono::system_clock::time_point Now() const;
  // Writes line to standard error and then to the file, each with one
  // write; a failure on one does not keep the line from the other.
  void WriteLine(std::string_view line);

 private:
  std::mutex mu_;
  Destination dest_;
};

}  // namespace hv::log::detail
