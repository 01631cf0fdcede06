// Internal to localctl: the server's state, shared by the connections, the
// routes and the event streams.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/net/net.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/wait.h"
#include "base/rt/context.h"
#include "base/rt/worker_pool.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::localctl {

struct Route;
struct Exchange;

// What one process may take of the server. At the cap, the oldest
// connection still sending its header is cut off to make room; when every
// one is past its header, a new connection is answered 503 on the
// accepting thread. Open event streams do not count here.
inline constexpr size_t kMaxConnections = 128;
// Event streams open at once at most. A stream holds its connection for as
// long as its client likes, so streams have a room of their own: however
// many are held, a pause or a stop still finds a place.
inline constexpr size_t kMaxEventStreams = 32;
// All request and header lines of one request together.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// The whole header must arrive within this, however it trickles in.
inline constexpr std::chrono::seconds kHeaderTime{5};
// A refused connection stays open this long for its request, and up to
// this many bytes of it are read; at most so many are kept so.
inline constexpr std::chrono::seconds kRefusedLinger{2};
inline constexpr size_t kRefusedDrain = 64 << 10;
inline constexpr size_t kMaxRefused = 64;
inline constexpr int kBacklog = 512;
// How long a worker thread waits for another connection before it ends.
inline constexpr std::chrono::seconds kWorkerIdle{10};

// The workers that serve connections, one each; they are kept a while
// between connections, since starting a thread for every one made
// accepting too slow under a flood and the listener's queue overflowed for
// everyone. At most one for every connection the server holds: requests
// (those cut off included, until they end) and event streams.
inline rt::WorkerPoolOptions ConnectionWorkers() {
  rt::WorkerPoolOptions o;
  o.name = "localctl-conn";
  o.maxWorkers = 2 * kMaxConnections + kMaxEventStreams;
  o.idleTime = kWorkerIdle;
  return o;
}

// Events waiting for one open stream.
struct Subscriber {
  static constexpr size_t kCapacity = 32;

  Subscriber();
  std::mutex mu;
  std::deque<std::string> frames;  // rendered events
  bool ended = false;              // the server ends the stream
  fs::Fd wake;                   // an eventfd written on every offer and at the end

  // Queues a frame unless the queue is full; never waits.
  void Offer(const std::string& frame);
  void End();
  void Wake();
};

// A parsed request head.
struct Request {
  std::string method, target, path, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first value of the header (name in lower case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Ends a connection's request with one whole answer.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct Server::Impl {
  Handlers h;
  ServerOptions opts;
  std::string secret;
  std::string addr;

  // Close cancels stop: accepting, reading headers and event streams end.
  rt::ContextPtr stop;
  rt::CancelFunc cancelStop;
  // When Close gives up waiting, abort: writes and body reads end too.
  rt::ContextPtr abort;
  rt::CancelFunc cancelAbort;

  fs::Fd listenFd;  // closed by the accepting thread as it ends
  pthread_t acceptor{};
  bool accepting = false;  // the accepting thread was started and not joined

  // Connections being served, oldest first; guarded by connMu.
  struct Live {
    int fd;
    // Waiting for a worker; being read up to the end of its header; past
    // it (or cut off); an open event stream, counted in `streams` only.
    enum State { Queued, Head, Past, Stream } state;
  };
  std::mutex connMu;
  std::condition_variable roomCv;  // a connection has ended or become a stream
  std::list<Live> live;
  size_t streams = 0;  // entries of `live` in state Stream

  // Connections that count against kMaxConnections; under connMu.
  size_t Counted() const { return live.size() - streams; }

  std::mutex mu;  // guards everything below
  std::set<std::shared_ptr<Subscriber>> subs;
  bool streamsEnded = false;
  bool closeCalled = false;

  // Connections refused with 503: our side is shut for writing and each
  // stays open a little while, its request read and dropped, so closing
  // does not reset it before the client has sent it and read the answer.
  // The accepting thread's own.
  struct Refused {
    fs::Fd fd;
    std::chrono::steady_clock::time_point until;
    size_t drained = 0;
  };
  std::deque<Refused> refused;

  // Last, so that it goes first: its workers use everything above.
  rt::WorkerPool pool{ConnectionWorkers()};

  // The accepting loop (server.cpp).
  void Accept();
  void Admit(fs::Fd fd);
  void Refuse(fs::Fd fd);
  // Reads what refused connections sent, closes those done or past their
  // time, and answers when the next one's time is up.
  fs::Deadline DrainRefused();
  void ServeConnection(std::list<Live>::iterator self, net::Conn conn);
  void JoinAcceptor();
  // Reading requests and writing answers (wire.cpp).
  std::optional<Answer> ReadHead(Exchange& x);
  // The first 8192 bytes of the body; nothing when it could not be read.
  std::optional<std::string> ReadBody(Exchange& x);
  void Send(Exchange& x, const Answer& a);
  // Routes (routes.cpp).
  void Serve(const Route& route, Exchange& x);
  void Dispatch(Exchange& x);
  // The event stream of one request (events.cpp).
  void ServeEvents(Exchange& x);
  // Moves the connection from the room of kMaxConnections to that of
  // kMaxEventStreams; false when every stream's place is taken.
  bool TakeStreamPlace(Exchange& x);
  // Ends every open stream and refuses new ones.
  void EndStreams();
};

// An open connection and its request.
struct Exchange {
  net::Conn conn;
  Request req;
  bool bodyLeft = false;  // the client may still be sending a body we did not read
  std::list<Server::Impl::Live>::iterator self;  // its entry in the server's list
};

// The answer of a whole status line, headers and body.
std::string RenderAnswer(const Request& req, const Answer& a);

}  // namespace hv::machine::localctl
