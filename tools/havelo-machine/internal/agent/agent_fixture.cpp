// The fixture's event-stream reader, compiled once: the HTTP client it
// uses is a large header that the test units need not parse.
#include "tools/havelo-machine/internal/agent/agent_fixture.h"

#include <httplib.h>

namespace hv::machine::agent {

EventReader::EventReader(const localctl::Info& info, std::string last) : last_(std::move(last)) {
  thread_ = std::thread([this, info] {
    httplib::Client cli("http://" + info.addr);
    cli.set_read_timeout(10, 0);
    httplib::Headers headers{{std::string(localctl::kSecretHeader), info.secret}};
    (void)cli.Get("/v1/events", headers, [this](const char* data, size_t n) { return Take(std::string(data, n)); });
  });
}

EventReader::~EventReader() {
  if (thread_.joinable()) thread_.join();
}

bool EventReader::Prime(const std::function<void()>& poke) {
  bool open = Eventually([&] {
    poke();
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(mu_);
    return !events_.empty();
  });
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  return open;
}

std::vector<std::string> EventReader::Finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

bool EventReader::Take(const std::string& chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_ += chunk;
  size_t end;
  while ((end = buf_.find("\n\n")) != std::string::npos) {
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    if (block.rfind("event: ", 0) != 0) continue;
    std::string type = block.substr(7, block.find('\n') - 7);
    auto data = json::Parse(block.substr(block.find("data: ") + 6));
    if (!data.has_value()) continue;
    const json::Value* d = data->Find("data");
    events_.push_back(type + " " + (d ? json::Write(*d) : ""));
    if (type == last_) return false;
  }
  return true;
}

}  // namespace hv::machine::agent
