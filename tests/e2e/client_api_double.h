// The client-API double as a program, for the tests that run `havelo`
// against it: started with a script, its URL read from its first line,
// driven and read back over its /_fake routes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json/record.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"

namespace hv::e2e {

class ClientAPIDouble {
 public:
  // Starts the double with the script file; URL() stays empty when it
  // does not print its URL within a minute.
  explicit ClientAPIDouble(const std::string& script) {
    using namespace std::chrono_literals;
    proc::Spec spec;
    spec.program = HV_FAKE_CLIENT_API;
    spec.argv = {spec.program, "-script", script};
    spec.stdOut = proc::Stream::Pipe();
    auto started = proc::Start(spec);
    if (!started) return;
    process_.emplace(std::move(*started));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (char c = 0; std::chrono::steady_clock::now() < deadline;) {
      pollfd p{process_->StdOut().Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(p.fd, &c, 1) != 1) break;
      if (c == '\n') {
        url_ = line;
        break;
      }
      line.push_back(c);
    }
  }
  ~ClientAPIDouble() {
    using namespace std::chrono_literals;
    if (!process_) return;
    (void)process_->Signal(SIGTERM);
    if (!process_->WaitFor(10s)) {
      (void)process_->Signal(SIGKILL);
      (void)process_->WaitFor(10s);
    }
  }
  ClientAPIDouble(const ClientAPIDouble&) = delete;
  ClientAPIDouble& operator=(const ClientAPIDouble&) = delete;

  const std::string& URL() const { return url_; }

  // Every request the double recorded, one JSON object a line.
  std::string Requests() const {
    auto resp = http::Client().Do(rt::Background(), http::Request{"GET", url_ + "/_fake/requests", {}, ""});
    return resp ? resp->body : std::string();
  }

  // Applies a script document to the running double.
  bool Apply(const std::string& script) const {
    auto resp = http::Client().Do(rt::Background(), http::Request{"POST", url_ + "/_fake/script", {}, script});
    return resp && resp->status == 204;
  }

  // Posts a message into a thread as the person does from another client.
  bool Post(const std::string& token, const std::string& conversation, const std::string& body,
            const std::string& clientMsgId) const {
    struct Message {
      std::string body, clientMsgId;
      static constexpr auto JsonFields() {
        return json::Fields(json::F("body", &Message::body), json::F("clientMsgId", &Message::clientMsgId));
      }
    };
    auto resp = http::Client().Do(
        rt::Background(),
        http::Request{"POST",
                      url_ + "/v1/chat/conversations/" + conversation + "/messages",
                      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                      json::Encode(Message{body, clientMsgId})});
    return resp && resp->status == 201;
  }

  // The texts of the messages the client sent into threads, in order.
  std::vector<std::string> SentMessages() const {
    struct Line {
      std::string route, body;
      static constexpr auto JsonFields() {
        return json::Fields(json::F("route", &Line::route), json::F("body", &Line::body));
      }
    };
    struct Message {
      std::string body;
      static constexpr auto JsonFields() { return json::Fields(json::F("body", &Message::body)); }
    };
    std::vector<std::string> out;
    std::istringstream lines(Requests());
    for (std::string text; std::getline(lines, text);) {
      auto line = json::Decode<Line>(text);
      if (!line || line->route != "SendMessage") continue;
      auto message = json::Decode<Message>(line->body);
      if (message) out.push_back(message->body);
    }
    return out;
  }

 private:
  std::optional<proc::Process> process_;
  std::string url_;
};

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace hv::e2e
