// Internal to localctl: the server's state, shared by the routes and the
// event streams.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

#include "base/rt/sync.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::localctl {

struct Route;

// Events waiting for one open stream.
struct Subscriber {
  static constexpr size_t kCapacity = 32;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;  // rendered events
  bool ended = false;              // the server ends the stream

  // Queues a frame unless the queue is full; never waits.
  void Offer(const std::string& frame);
  void End();
};

struct Server::Impl {
  Handlers h;
  ServerOptions opts;
  std::string secret;
  std::string addr;
  httplib::Server srv;

  pthread_t listener{};
  bool listening = false;  // the listener thread was started and not joined
  rt::Event listenDone;

  std::mutex mu;  // guards everything below
  std::set<std::shared_ptr<Subscriber>> subs;
  bool streamsEnded = false;
  bool closeCalled = false;

  // Routes (routes.cpp).
  void Register();
  void Serve(const Route& route, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
  // The event stream of one request (events.cpp).
  void ServeEvents(httplib::Response& res);
  // Ends every open stream and refuses new ones.
  void EndStreams();
  // Waits for the listener thread, which ends once every connection has.
  void JoinListener();
};

}  // namespace hv::machine::localctl
