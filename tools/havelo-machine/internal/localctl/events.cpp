#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "base/fmt/fmt.h"
#include "base/time/time.h"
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

Subscriber::Subscriber() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Subscriber::Wake() {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses, and then the stream is awake.
  if (wake) (void)!::write(wake.Get(), &one, sizeof one);
}

void Subscriber::Offer(const std::string& frame) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ended || frames.size() >= kCapacity) return;
    frames.push_back(frame);
  }
  Wake();
}

void Subscriber::End() {
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
  }
  Wake();
}

void Server::Publish(std::string_view type, json::Value data) {
  const gotime::Time now = gotime::Time::FromTimePoint(impl_->opts.clock->Now());
  const std::string frame = Frame(type, gotime::FormatRFC3339NanoUTC(now), data);
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& sub : impl_->subs) sub->Offer(frame);
}

namespace {

std::string Chunk(std::string_view data) { return Sprintf("%x\r\n", data.size()) + std::string(data) + "\r\n"; }

}  // namespace

void Server::Impl::ServeEvents(Exchange& x) {
  auto sub = std::make_shared<Subscriber>();
  if (!sub->wake) return Send(x, Answer{500, "application/json", "{\"error\":\"no streaming\"}\n"});
  if (!TakeStreamPlace(x)) {
    return Send(x, Answer{503, "application/json", "{\"error\":\"too many event streams\"}\n"});
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (streamsEnded) {
      sub->ended = true;
    } else {
      subs.insert(sub);
    }
  }
  // An HTTP/1.0 client reads the stream up to the end of the connection.
  const bool chunked = x.req.version != "HTTP/1.0";
  std::string head = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n" : "";
  head += "Connection: close\r\n\r\n";
  // Writes wait for a client that does not read, as long as it stays
  // connected: its queue drops events meanwhile. A failed write is
  // ignored; only the end of the request (or Close) ends the stream.
  bool broken = !x.conn.WriteAll(head, fs::Forever(), stop);
  auto write = [&](std::string_view data) {
    if (!broken) broken = !x.conn.WriteAll(chunked ? Chunk(data) : std::string(data), fs::Forever(), stop);
  };

  // A fixed schedule from the start, not moved by events.
  auto next = std::chrono::steady_clock::now() + opts.keepalive;
  for (;;) {
    std::string out;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(sub->mu);
      ended = sub->ended;
      if (ended) {
        // What was published before the end (a revocation's own event,
        // say) still goes out, as far as the socket takes it without
        // waiting: the stop is set by now.
        for (std::string& frame : sub->frames) out += frame;
        sub->frames.clear();
      } else if (!sub->frames.empty()) {
        out = std::move(sub->frames.front());
        sub->frames.pop_front();
      }
    }
    if (ended) {
      if (!out.empty()) write(out);
      // A proper end of the stream, not a broken connection.
      if (chunked) write("");
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      out += ": keepalive\n\n";
      // Ticks missed while a write was slow are dropped, not owed.
      while (next <= now) next += opts.keepalive;
    }
    if (!out.empty()) {
      write(out);
      continue;
    }
    // Nothing to write: wait for an event, the end, the next tick, or the
    // client's going away.
    auto ready = fs::WaitFd(x.conn.Fd(), POLLRDHUP, sub->wake.Get(), next);
    if (!ready || *ready == fs::Ready::Fd) break;
    if (*ready == fs::Ready::Canceled) {
      uint64_t n = 0;
      (void)!::read(sub->wake.Get(), &n, sizeof n);
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  subs.erase(sub);
}

bool Server::Impl::TakeStreamPlace(Exchange& x) {
  // Its place among the requests is free for another one from here on.
  std::lock_guard<std::mutex> lock(connMu);
  if (streams >= kMaxEventStreams) return false;
  Move(*x.self, Live::Stream);
  return true;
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
