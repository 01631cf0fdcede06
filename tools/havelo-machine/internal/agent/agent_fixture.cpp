// The fixture's event-stream reader, compiled once: the HTTP client it
// uses is a large header that the test units need not parse.
#include "tools/havelo-machine/internal/agent/agent_fixture.h"

#include <httplib.h>

#include <condition_variable>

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

struct HeldRelay::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string upstream;
  std::mutex mu;
  std::condition_variable changed;
  size_t arrived = 0;
  bool released = false;

  void Pass(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> lock(mu);
      arrived++;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    httplib::Client cli(upstream);
    httplib::Headers headers;
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" || k == "Content-Length" || k == "Content-Type" || k.starts_with("REMOTE_") ||
          k.starts_with("LOCAL_")) {
        continue;
      }
      headers.emplace(k, v);
    }
    const std::string type = req.get_header_value("Content-Type");
    auto answer = req.method == "GET" ? cli.Get(req.target, headers)
                                      : cli.Post(req.target, headers, req.body, type.empty() ? "text/plain" : type);
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    for (const auto& [k, v] : answer->headers) {
      if (k == "Content-Length" || k == "Content-Type" || k == "Transfer-Encoding" || k == "Connection" ||
          k == "Keep-Alive") {
        continue;
      }
      res.set_header(k, v);
    }
    res.set_content(answer->body, answer->get_header_value("Content-Type"));
  }
};

HeldRelay::HeldRelay(const std::string& upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  auto pass = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Pass(req, res); };
  impl_->server.Get(".*", pass);
  impl_->server.Post(".*", pass);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(1ms);
}

HeldRelay::~HeldRelay() {
  Release();
  impl_->server.stop();
  impl_->thread.join();
}

std::string HeldRelay::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

bool HeldRelay::WaitArrived(size_t n) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, 20s, [&] { return impl_->arrived >= n; });
}

size_t HeldRelay::Arrived() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->arrived;
}

void HeldRelay::Release() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->released = true;
  impl_->changed.notify_all();
}

}  // namespace hv::machine::agent
