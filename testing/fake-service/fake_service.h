// A stand-in for the service's machine-agent API on 127.0.0.1, for tests
// and demos. It checks every request on its own (HVM1 signature, clock
// tolerance, one-time nonces, tokens), keeps commands, results, chunks,
// artifacts and heartbeats, records every request, and can be scripted from
// tests or from a JSON document (ApplyScript; the program reads a file).
//
// Besides the API under /v1/ it serves, unauthenticated and unrecorded,
// routes for driving it from another process:
//   POST /_fake/script       applies a script document
//   GET  /_fake/requests     every recorded request, one JSON object a line
//   GET  /_fake/machines     the machines with their ids and tokens
//   GET  /_fake/results/{id} the first result posted for a command
//   POST /_fake/await-output/{id} {"stream","bytes","timeoutMs"}: answers
//                            once the command has a result and `bytes` bytes
//                            of `stream`, then drops its output
//                            (ForgetOutput); 504 when `timeoutMs` passes first
//   POST /_fake/redeliver/{id} queues a command once more (Redeliver);
//                            answers {"seq":N}, 404 for an unknown command
//   GET  /_fake/downloads/{name} a file set with SetDownload (404 otherwise)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace hv::testing {

struct FakeLease {
  std::string id;
  int64_t generation = 1;
  std::string mode = "view";
  int64_t expiresAt = 0;  // 0: left out
};

struct FakePrincipal {
  std::string kind = "user";
  std::string id;
  std::string label;
};

// What the long poll says about leases.
enum class LeasesMode {
  Absent,    // no "leases" key
  Null,      // "leases": null
  Explicit,  // "leases": [...], possibly empty
};

struct FakeCommand {
  std::string id;  // empty: a new UUID
  int64_t seq = 0;  // 0: one above the machine's highest
  std::string kind = "screenshot";
  std::string args = "{}";  // raw JSON; empty: the key is left out
  int64_t issuedAt = 0;     // 0: the service's now
  int64_t expiresAt = 0;    // 0: issuedAt + 5 min
  std::optional<FakeLease> lease;  // none: "lease": null
  std::optional<FakePrincipal> principal;
  // When set, the command's JSON exactly as delivered (for malformed
  // commands); id and seq above still place it in the queue.
  std::string raw;
};

// A scripted answer for the next requests of one endpoint. The request is
// verified first; a failed verification is answered 401 regardless.
struct Injection {
  int status = 0;     // 0: the normal answer, after `delay`
  std::string body;   // the answer body with `status`
  std::string contentType = "application/json";
  // Extra headers; one named like a normal header replaces it, and an
  // empty value removes it (a "Date" of "" sends no Date).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::string location;  // Location header, for redirects
  int times = 1;         // how many requests it answers; -1: all
};

struct RecordedRequest {
  // "pair", "enroll", "next", "result", "stream", "artifacts", "heartbeat",
  // "rotate", "unpair", "update", "consent/report", "consent/answer",
  // "leases/end", "presence"; "" for other paths.
  std::string endpoint;
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string machineId;  // the machine the request authenticated as
  std::string commandId;  // for result and stream
  bool verified = false;
  std::string rejection;  // why verification failed
  int status = 0;         // the status answered
  int64_t receivedAt = 0;  // the service's clock, Unix ms
};

struct MachineInfo {
  std::string id;
  std::string orgId;
  std::string name;
  std::string token;
  std::string publicKey;  // raw 32 bytes
  bool revoked = false;
};

struct HeartbeatAnswer {
  std::optional<bool> paused;  // none: the machine's pause flag
  bool rotateDue = false;
  bool revoked = false;
  int64_t maxFps = 10;
  int64_t jpegQuality = 70;
};

struct StoredChunk {
  int64_t seq = 0;
  std::string stream;
  std::string data;  // decoded bytes
  int64_t ts = 0;
};

struct StoredArtifact {
  std::string id;
  std::string commandId;
  std::string kind;
  std::string fileName;
  std::string contentType;
  std::string bytes;
};

class FakeService {
 public:
  struct Options {
    // Serve HTTPS with these PEM files instead of plain HTTP.
    std::string certFile;
    std::string keyFile;
    // How far a request's timestamp may lie from the service's clock.
    std::chrono::milliseconds clockTolerance{5 * 60 * 1000};
    // How long the token before a rotation is still accepted.
    std::chrono::milliseconds tokenGrace{60 * 1000};
    int64_t rotateAfterSeconds = 86400;
    int64_t pollWaitSeconds = 25;
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on 127.0.0.1 with a port the kernel picks.
  Status Start();
  void Stop();
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  int Port() const;

  // The service's clock: the system's, moved by the skew.
  void SetClockSkew(std::chrono::milliseconds skew);
  // How far a request's timestamp may lie from the service's clock from
  // now on (Options::clockTolerance at the start).
  void SetClockTolerance(std::chrono::milliseconds tolerance);
  int64_t NowMs() const;

  // --- machines ---
  // One-time codes and secrets that pair and enroll accept.
  void AddPairingCode(std::string code);
  void AddEnrollSecret(std::string secret, int organizations = 1);
  // Registers a machine as pairing would; a token is made when empty.
  MachineInfo AddMachine(std::string_view publicKey, std::string token = "", std::string id = "");
  std::optional<MachineInfo> Machine(std::string_view id) const;
  std::vector<MachineInfo> Machines() const;
  // Marks a machine revoked: every later request of it gets 410.
  void Revoke(std::string_view machineId);

  // --- the command channel ---
  // Queues a command; returns its id. A waiting long poll answers at once,
  // as it does when the machine's pause flag or leases change. The long
  // poll offers the first command above `seen` that no result has answered
  // yet: a result answers every time its command was queued before it.
  std::string QueueCommand(std::string_view machineId, FakeCommand cmd);
  // Queues a command once more, as it was first queued, under the next
  // sequence number of its machine, as a service that lost track of its
  // answer would; returns that number, nothing for an unknown command. A
  // result posted for it under any of its numbers is taken (409 after the
  // first). A raw command goes out again as written.
  std::optional<int64_t> Redeliver(std::string_view commandId);
  void SetPaused(std::string_view machineId, bool paused);
  void SetLeases(std::string_view machineId, LeasesMode mode, std::vector<FakeLease> leases = {});
  // The first result posted for a command, as its raw JSON.
  std::optional<std::string> ResultOf(std::string_view commandId) const;
  std::vector<StoredChunk> ChunksOf(std::string_view commandId) const;
  // Waits until the chunks stored for the command hold at least `bytes`
  // bytes of `stream`, without copying them.
  bool WaitForChunkBytes(std::string_view commandId, std::string_view stream, int64_t bytes,
                         std::chrono::milliseconds timeout) const;
  std::vector<StoredArtifact> Artifacts() const;
  // Drops what the double keeps of a command's output: its chunks, its
  // artifacts and the bodies of its stream requests (their records stay).
  // A bench that streams many commands would otherwise hold every byte.
  void ForgetOutput(std::string_view commandId);
  // Waits until the command has a result and its chunks hold at least
  // `bytes` bytes of `stream`.
  bool WaitForOutput(std::string_view commandId, std::string_view stream, int64_t bytes,
                     std::chrono::milliseconds timeout) const;

  // --- heartbeats, rotation, updates ---
  void SetHeartbeatAnswer(std::string_view machineId, HeartbeatAnswer answer);
  // What the next rotation answers: this token (empty: a new one) and this
  // rotateAfterSeconds. The token becomes the machine's.
  void SetRotation(std::string_view machineId, std::string nextToken, int64_t rotateAfterSeconds);
  // The update description as raw JSON (default {"available":false}).
  void SetUpdate(std::string json);
  // Serves `bytes` at DownloadURL(name), as a release's file server would.
  void SetDownload(std::string name, std::string bytes);
  std::string DownloadURL(std::string_view name) const;
  // How many requests the download route has answered, known names or not.
  int Downloads() const;

  // --- failures ---
  void Inject(std::string endpoint, Injection injection);
  void ClearInjections();

  // --- records ---
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view endpoint) const;
  // Waits until `endpoint` has seen at least `n` requests.
  bool WaitForRequests(std::string_view endpoint, size_t n, std::chrono::milliseconds timeout) const;
  // Every record as one JSON object a line.
  std::string RequestsJSONL() const;

  // Applies a script document (the format the program reads): see
  // script.cpp for its keys.
  Status ApplyScript(std::string_view json);

  // Defined in internal.h; not for callers.
  struct Machine_;
  struct Answer;

 private:

  void Handle(const httplib::Request& req, httplib::Response& res);
  Answer Dispatch(const std::string& endpoint, const httplib::Request& req, RecordedRequest& rec,
                  std::unique_lock<std::mutex>& lock);
  std::optional<std::string> Verify(const std::string& endpoint, const httplib::Request& req,
                                    RecordedRequest& rec, std::unique_lock<std::mutex>& lock);
  std::optional<Injection> TakeInjection(const std::string& endpoint);
  void Record(RecordedRequest rec);
  // Sleeps unless the service stops first; the lock is released meanwhile.
  void Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d);

  Answer Pair(const httplib::Request& req, RecordedRequest& rec);
  Answer Enroll(const httplib::Request& req, RecordedRequest& rec);
  Answer Next(const httplib::Request& req, RecordedRequest& rec, std::unique_lock<std::mutex>& lock);
  Answer PostResult(const httplib::Request& req, RecordedRequest& rec);
  Answer PostChunks(const httplib::Request& req, RecordedRequest& rec);
  Answer Artifact(const httplib::Request& req, RecordedRequest& rec);
  Answer Heartbeat(const httplib::Request& req, RecordedRequest& rec);
  Answer Rotate(RecordedRequest& rec);
  Answer Unpair(RecordedRequest& rec);
  Answer Update(const httplib::Request& req);
  Answer Consent(const std::string& endpoint, const httplib::Request& req);
  Answer LeasesEnd(RecordedRequest& rec);
  Answer Presence(const httplib::Request& req, RecordedRequest& rec);

  std::shared_ptr<Machine_> NewMachine(std::string publicKey, std::string token, std::string id,
                                       std::string orgId, std::string name);
  Machine_* FindMachine(std::string_view id) const;
  std::string NewToken() const;
  std::string CommandJSON(const FakeCommand& cmd) const;
  int64_t QueueLocked(Machine_& m, FakeCommand cmd);
  int64_t ChunkBytesLocked(std::string_view commandId, std::string_view stream) const;
  void ControlRoutes();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<int64_t> skewMs_{0};
  std::set<std::string> pairingCodes_;
  std::map<std::string, int> enrollSecrets_;
  std::vector<std::shared_ptr<Machine_>> machines_;
  std::set<std::string> nonces_;
  std::map<std::string, std::vector<Injection>> injections_;
  // A command as queued: its machine, every sequence number it was queued
  // under, the highest of them that a result has answered, and itself.
  struct Queued {
    std::string machineId;
    std::set<int64_t> seqs;
    int64_t answered = 0;
    FakeCommand cmd;
  };
  std::map<std::string, Queued> commands_;
  std::map<std::string, std::string> results_;
  std::map<std::string, std::vector<StoredChunk>> chunks_;
  std::vector<StoredArtifact> artifacts_;
  std::string update_ = R"({"available":false})";
  std::map<std::string, std::string> downloads_;
  std::atomic<int> downloadCount_{0};
  std::vector<RecordedRequest> records_;
};

}  // namespace hv::testing
