#include <chrono>

#include "base/fmt/time.h"
#include "tools/havelo-machine/internal/localctl/internal.h"

namespace hv::machine::localctl {

namespace {

// "event: <type>", "data: <event JSON>" and a blank line.
std::string Frame(std::string_view type, const std::string& at, const json::Value& data) {
  json::Value event = json::Value::Object();
  event.Set("type", json::Value::String(std::string(type)));
  event.Set("at", json::Value::String(at));
  const bool empty = data.IsNull() || (data.IsObject() && data.Members().empty());
  if (!empty) event.Set("data", data);
  std::string out = "event: ";
  out.append(type);
  out += "\ndata: ";
  json::WriteTo(out, event);
  out += "\n\n";
  return out;
}

}  // namespace

void Subscriber::Offer(const std::string& frame) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ended || frames.size() >= kCapacity) return;
    frames.push_back(frame);
  }
  cv.notify_one();
}

void Subscriber::End() {
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
  }
  cv.notify_all();
}

void Server::Publish(std::string_view type, json::Value data) {
  const fmt::Time now = fmt::Time::FromTimePoint(impl_->opts.clock->Now());
  const std::string frame = Frame(type, fmt::FormatRFC3339NanoUTC(now), data);
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& sub : impl_->subs) sub->Offer(frame);
}

void Server::Impl::ServeEvents(httplib::Response& res) {
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (streamsEnded) {
      sub->ended = true;
    } else {
      subs.insert(sub);
    }
  }
  const auto keepalive = opts.keepalive;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      // Runs for the whole stream: it returns only when the client is gone
      // (a write fails) or the server ends the stream (Close).
      [sub, keepalive](size_t, httplib::DataSink& sink) {
        // A fixed schedule from the start, not moved by events.
        auto next = std::chrono::steady_clock::now() + keepalive;
        for (;;) {
          std::string out;
          {
            std::unique_lock<std::mutex> lock(sub->mu);
            sub->cv.wait_until(lock, next, [&] { return !sub->frames.empty() || sub->ended; });
            if (sub->ended) {
              // A proper end of the stream, not a broken connection.
              sink.done();
              return true;
            }
            if (!sub->frames.empty()) {
              out = std::move(sub->frames.front());
              sub->frames.pop_front();
            }
          }
          const auto now = std::chrono::steady_clock::now();
          if (now >= next) {
            out += ": keepalive\n\n";
            // Ticks missed while a write was slow are dropped, not owed.
            while (next <= now) next += keepalive;
          }
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        }
      },
      [this, sub](bool) {
        std::lock_guard<std::mutex> lock(mu);
        subs.erase(sub);
      });
}

void Server::Impl::EndStreams() {
  std::set<std::shared_ptr<Subscriber>> open;
  {
    std::lock_guard<std::mutex> lock(mu);
    streamsEnded = true;
    open = subs;
  }
  for (const auto& sub : open) sub->End();
}

}  // namespace hv::machine::localctl
