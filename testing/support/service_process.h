// For end-to-end tests: the service's double started as its own program
// (fake-service) and driven through its control routes. Header only; the
// test links base_proc, base_http and base_json.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"

namespace hv::testsupport {

class ServiceProcess {
 public:
  // Starts `program` and reads the URL it prints once it serves; URL() is
  // empty when it could not start.
  explicit ServiceProcess(const std::string& program) {
    proc::Spec spec;
    spec.program = program;
    spec.argv = {program};
    spec.stdOut = proc::Stream::Pipe();
    spec.stdErr = proc::Stream::Null();
    auto p = proc::Start(spec);
    if (!p) return;
    proc_.emplace(std::move(*p));
    char c = 0;
    while (::read(proc_->StdOut().Get(), &c, 1) == 1 && c != '\n') url_.push_back(c);
  }
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // SIGTERM, and SIGKILL when it has not ended within 30 s.
  void Stop() {
    if (!proc_ || proc_->State()) return;
    (void)proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(std::chrono::seconds(30))) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }
  const std::string& URL() const { return url_; }
  // The double's process id, 0 when it did not start.
  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }

  int Post(const std::string& path, const std::string& body) const { return Do("POST", path, body).first; }
  std::string Get(const std::string& path) const { return Do("GET", path, "").second; }
  int Status(const std::string& path) const { return Do("GET", path, "").first; }
  // Applies a script document (see testing/fake-service/script.cpp).
  int Script(const std::string& body) const { return Post("/_fake/script", body); }

  // The recorded requests of one endpoint, for one command when given.
  std::vector<json::Value> Requests(std::string_view endpoint, std::string_view commandId = "") const {
    std::vector<json::Value> out;
    const std::string all = Get("/_fake/requests");
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      auto v = json::Parse(std::string_view(all).substr(start, end - start));
      start = end + 1;
      if (!v || !Is(*v, "endpoint", endpoint)) continue;
      if (!commandId.empty() && !Is(*v, "commandId", commandId)) continue;
      out.push_back(std::move(*v));
    }
    return out;
  }
  size_t Count(std::string_view endpoint, std::string_view commandId = "") const {
    return Requests(endpoint, commandId).size();
  }

 private:
  static bool Is(const json::Value& v, std::string_view key, std::string_view want) {
    const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
    return f != nullptr && f->IsString() && f->Text() == want;
  }

  std::pair<int, std::string> Do(const std::string& method, const std::string& path,
                                 const std::string& body) const {
    auto r =
        http::Client().Do(rt::WithTimeout(rt::Background(), std::chrono::seconds(30)).first,
                          http::Request{method, url_ + path, {{"Content-Type", "application/json"}}, body});
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  std::optional<proc::Process> proc_;
  std::string url_;
};

}  // namespace hv::testsupport
