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
#include <string_view>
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

// The rooms of the server. A connection is first in the room of those
// still sending their header; once its header is read, a request that
// carries the secret takes a place among kMaxConnections, and any other is
// answered at once and kept only as a refused one. Requests without the
// secret therefore never hold a place that a request with it needs,
// however many there are or however long their bodies.
//
// Connections whose header is not yet read, at most. When a new one finds
// them all taken, the one that has sent the fewest bytes of its header for
// the longest time (the likeliest to be idle or trickling) is cut off to
// make room, never one whose whole header has arrived, read or not: that
// may be the person's request. When every header in the room has arrived
// whole, accepting waits for one to leave, which it does as soon as it is
// read. Those cut off count until they have ended, up to as many again,
// and past that accepting waits for them too.
inline constexpr size_t kMaxHeads = 128;
// Requests with the secret being served at once. One that finds them all
// taken is answered 503 as soon as its header is read. Open event streams
// do not count here.
inline constexpr size_t kMaxConnections = 128;
// Event streams open at once at most. A stream holds its connection for as
// long as its client likes, so streams have a room of their own: however
// many are held, a pause or a stop still finds a place.
inline constexpr size_t kMaxEventStreams = 32;
// All request and header lines of one request together.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// The whole header must arrive within this, however it trickles in.
inline constexpr std::chrono::seconds kHeaderTime{5};
// A refused connection (no secret, a header not understood, no place
// left) gets its answer at once and then stays open this long for the
// rest of its request, of which up to this many bytes are read and
// dropped; at most so many are kept so, the oldest closed first. The
// accepting thread keeps them: they hold no worker and no place above.
inline constexpr std::chrono::seconds kRefusedLinger{2};
inline constexpr size_t kRefusedDrain = 64 << 10;
inline constexpr size_t kMaxRefused = 64;
inline constexpr int kBacklog = 512;
// How long a worker thread waits for another connection before it ends.
inline constexpr std::chrono::seconds kWorkerIdle{10};

// The workers that serve connections, one each; they are kept a while
// between connections, since starting a thread for every one made
// accepting too slow under a flood and the listener's queue overflowed for
// everyone. At most one for every connection the rooms hold: headers
// (those cut off included, until they end), requests and event streams.
inline rt::WorkerPoolOptions ConnectionWorkers() {
  rt::WorkerPoolOptions o;
  o.name = "localctl-conn";
  o.maxWorkers = 2 * kMaxHeads + kMaxConnections + kMaxEventStreams;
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

// Where a request's header ends, found in its bytes as they arrive: at the
// first blank line ("" or a lone '\r' before the '\n') after one that is
// not blank; blank lines before the request line are skipped.
struct HeadScan {
  bool sawLine = false;  // a line that is not blank has ended
  size_t lineLen = 0;    // bytes of the line under way
  bool lineCR = false;   // the line under way begins with '\r'

  // Moves past `in`: how many of its bytes the header takes up to and
  // including its end, or nothing when it does not end in them.
  std::optional<size_t> Feed(std::string_view in);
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
  // What the server publishes.
  Info info;

  // Close cancels stop: accepting, reading headers and event streams end.
  rt::ContextPtr stop;
  rt::CancelFunc cancelStop;
  // One watch of stop for the accepting thread and every header's reader
  // (none: they wait as if stop never ended).
  fs::CancelFd stopWatch;
  // When Close gives up waiting, abort: writes and body reads end too.
  rt::ContextPtr abort;
  rt::CancelFunc cancelAbort;

  fs::Fd listenFd;  // closed by the accepting thread as it ends
  pthread_t acceptor{};
  bool accepting = false;  // the accepting thread was started and not joined

  // Connections being served, oldest first; guarded by connMu.
  struct Live {
    int fd;
    enum State {
      Queued,   // waiting for a worker
      Head,     // being read up to the end of its header
      Past,     // past its header, or cut off in it, and not yet placed
      Request,  // a request with the secret, in a place of kMaxConnections
      Stream,   // an open event stream, in a place of kMaxEventStreams
    } state;
    // While Queued or Head: the bytes of the header read so far, where
    // the search for its end stands after them, and when they were last
    // added to (the accepting time at first). They are read under connMu,
    // so that each byte is either counted here or still in the socket.
    size_t taken = 0;
    HeadScan scan;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex connMu;
  std::condition_variable roomCv;  // a connection has left the headers' room
  std::list<Live> live;
  // The accepting thread's, for Quietest under connMu: the connections it
  // weighs, and what it looks at unread in one of them.
  std::vector<Live*> weighed;
  std::string peeked;
  // Entries of `live` in each room: Queued, Head and Past count against
  // kMaxHeads, Request against kMaxConnections, Stream against
  // kMaxEventStreams.
  size_t heads = 0, requests = 0, streams = 0;

  // Under connMu: adds a connection as Queued, moves one to another state,
  // and takes one out of the list, keeping the rooms' counts.
  std::list<Live>::iterator Enter(int fd);
  void Move(Live& l, Live::State to);
  void Leave(std::list<Live>::iterator self);
  size_t& RoomOf(Live::State state);

  std::mutex mu;  // guards everything below
  std::set<std::shared_ptr<Subscriber>> subs;
  bool streamsEnded = false;
  bool closeCalled = false;
  // HoldPort was called: the accepting thread hands the listener on.
  bool held = false;
  // The accepting thread has ended and closed the listener.
  bool letGo = false;

  // Refused connections: answered, our side shut for writing, and each
  // kept open a little while with its request read and dropped, so that
  // closing does not reset it before the client has sent it and read the
  // answer. Workers hand them over; the accepting thread reads them and
  // closes them, and closes any handed over once it has ended.
  struct Refused {
    net::Conn conn;
    std::chrono::steady_clock::time_point until;
    size_t drained = 0;
  };
  std::mutex refusedMu;  // guards `refused` and `keepRefused`
  std::deque<Refused> refused;
  bool keepRefused = false;  // the accepting thread runs
  fs::Fd refusedWake;        // an eventfd that wakes the accepting thread for a new one

  // Last, so that it goes first: its workers use everything above.
  rt::WorkerPool pool{ConnectionWorkers()};

  // The accepting loop (server.cpp).
  void Accept();
  void Admit(fs::Fd fd);
  // Under connMu: true when a new connection may join the headers' room,
  // once the quietest connection still sending its header has been cut
  // off when that is what makes room.
  bool HeadRoom();
  // Under connMu: of the connections Queued or in their Head whose whole
  // header has not arrived, the one that has sent the fewest bytes, and of
  // those the one whose count has stood the longest; null when there is
  // none. Never waits: what has arrived unread is counted, and looked at
  // (not read) only in a connection that would be the one.
  Live* Quietest();
  // Under connMu: how many bytes of its header wait unread in the
  // connection's socket, at most the rest of kMaxHeaderBytes; 0 when that
  // cannot be told.
  size_t Waiting(const Live& l) const;
  // Under connMu: whether the `waiting` bytes that wait unread complete
  // the connection's header.
  bool Completes(const Live& l, size_t waiting);
  // Sends `answer` without waiting and keeps the connection as a refused
  // one.
  void Refuse(net::Conn conn, const std::string& answer);
  // Reads what refused connections sent, closes those done or past their
  // time, and answers when the next one's time is up.
  fs::Deadline DrainRefused();
  void ServeConnection(std::list<Live>::iterator self, net::Conn conn);
  // Moves the connection from the headers' room to a place of
  // kMaxConnections; false when every place is taken.
  bool TakeRequestPlace(std::list<Live>::iterator self);
  void JoinAcceptor();
  // Reading requests and writing answers (wire.cpp).
  std::optional<Answer> ReadHead(Exchange& x);
  // How reading a header stands after a step.
  enum class Took { More, Whole, TooLong, Ended };
  // One step of ReadHead, under connMu: takes what has arrived of the
  // header into `head`, and nothing past its end, which stays in the
  // socket for the body. `readable` is false when the wait before it saw
  // the time up or the server stopping, and a connection no longer in its
  // Head was cut off: both end it. Once the header is whole, too long or
  // ended, the connection is Past.
  Took TakeHead(Exchange& x, std::string& head, bool readable);
  // The first 8192 bytes of the body; nothing when it could not be read.
  std::optional<std::string> ReadBody(Exchange& x);
  void Send(Exchange& x, const Answer& a);
  // Routes (routes.cpp).
  // What the header alone decides: the route a request takes, or else the
  // answer that refuses it (a path that is no route, a browser's request,
  // a missing or wrong secret).
  struct Screened {
    const Route* route = nullptr;
    Answer refusal;
  };
  Screened Screen(const Request& req) const;
  // Serves a request that passed Screen and holds a place.
  void Serve(const Route& route, Exchange& x);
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
// A JSON answer {"error": text}.
Answer Fail(int status, std::string_view text);

}  // namespace hv::machine::localctl
