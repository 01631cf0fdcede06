// The daemon's own command line as a client of a running daemon: dial the
// socket, prove the owner token, then any number of calls over the one
// connection, replies matched by id. A client with hooks reads in a task of
// its own, so that events arrive between calls; one without starts no task:
// a waiting call reads for every call until its own reply comes.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/json/record.h"

namespace hv::agentd::ipc {

inline const Sentinel ErrBusy{"ipc: busy: too many connections for this credential"};
inline const Sentinel ErrNotDaemon{"ipc: the endpoint did not prove it is this user's havelo-agentd"};
// The daemon ended the connection: during the handshake (it closes a
// handshake to make room for others) or while calls waited.
inline const Sentinel ErrConnectionClosed{"ipc: connection closed"};

// Connects to the socket at `path`, trying again while its listen queue is
// full (pauses of 1, 2, 4, 8, 8 ... ms) for at most 5 s; any other failure
// at once.
Result<net::Conn> Dial(const rt::ContextPtr& ctx, const std::string& path);
// Whether a failed connect means a full listen queue on `os` ("darwin"
// reports one as a refused connection).
bool QueueFull(const Error& connectErr, std::string_view os);

// What the reader task does besides matching replies; a client given
// either runs that task. Both run on it and must not call back into the
// client.
struct ClientHooks {
  std::function<void(const Message& event)> event;  // each event line
  std::function<void()> closed;                     // once, when the connection has ended
};

class Client {
 public:
  // The client half of the handshake on a dialled connection, within 5 s.
  // After our proof: ErrBusy when the daemon has no room for this
  // credential, ErrConnectionClosed when it closed without an answer,
  // ErrNotDaemon when its own proof fails, "ipc: daemon refused
  // authentication" for any other answer. The connection is closed on any
  // failure.
  static Result<std::unique_ptr<Client>> Connect(net::Conn conn, std::string_view token,
                                                 ClientHooks hooks = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // One request; `params` null sends none, `result` null ignores the
  // result. Ends with the reply, the context or the connection. Several
  // tasks may call at once; without a reader task, the one that reads
  // reads under its own context, and another takes over when it ends.
  Status CallRaw(const rt::ContextPtr& ctx, std::string_view method, const json::Value* params, json::Raw* result);

  template <class P, class R = json::Value>
  Status Call(const rt::ContextPtr& ctx, std::string_view method, const P& params, R* out = nullptr) {
    const json::Value v = json::ToValue(params);
    return Decoded(CallRawInto(ctx, method, &v, out != nullptr), out);
  }
  template <class R = json::Value>
  Status Call(const rt::ContextPtr& ctx, std::string_view method, R* out = nullptr) {
    return Decoded(CallRawInto(ctx, method, nullptr, out != nullptr), out);
  }

  // Closes the connection: reading stops, and every waiting call returns
  // ErrConnectionClosed.
  Status Close();

 private:
  Client(net::Conn conn, ClientHooks hooks);
  void readLoop();  // NOLINT(readability-identifier-naming)
  // Reads the next line and hands a reply to its call; the read's error
  // (the context's, or what ended the connection) otherwise.
  Status ReadOne(const rt::ContextPtr& ctx);
  // Records why the connection ended and wakes every waiting call.
  void Ended(const Error& readErr);
  Result<json::Raw> CallRawInto(const rt::ContextPtr& ctx, std::string_view method, const json::Value* params,
                                bool wantResult);
  template <class R>
  static Status Decoded(Result<json::Raw> raw, R* out) {
    if (!raw) return raw.error();
    if (out == nullptr || raw->empty()) return Ok();
    return json::DecodeInto(raw->bytes, *out, json::Lenient());
  }

  net::Conn c_;  // read by one reader at a time (see reading_); written under wmu_
  const ClientHooks hooks_;
  const bool ownReader_;  // a reader task serves the calls
  std::mutex wmu_;
  rt::ContextPtr readCtx_;  // the reader task's
  rt::CancelFunc stopReader_;
  pthread_t reader_{};
  bool readerRunning_ = false;

  std::mutex mu_;  // guards the five below
  std::condition_variable cv_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::optional<Message>> calls_;  // a slot per waiting call
  bool reading_ = false;                              // without a reader task: a call is reading
  bool closed_ = false;
  std::optional<Error> err_;  // why reading stopped
};

}  // namespace hv::agentd::ipc
