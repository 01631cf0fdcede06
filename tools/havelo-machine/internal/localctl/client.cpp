#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/http/loopback.h"
#include "base/net/sockdiag.h"
#include "base/proc/proc.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::localctl {

namespace {

constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr auto kCallLimit = std::chrono::seconds(10);
constexpr auto kConnectLimit = std::chrono::seconds(2);

// A decoded JSON value as Go's %v prints it.
std::string PlainText(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return "<nil>";
  switch (v->GetType()) {
    case json::Type::Bool: return v->AsBool() ? "true" : "false";
    case json::Type::Number: {
      auto f = v->AsFloat();
      return f ? gofmt::FormatFloatV(*f) : std::string(v->Text());
    }
    case json::Type::String: return std::string(v->Text());
    case json::Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v->Items().size(); ++i) {
        if (i > 0) out += " ";
        out += PlainText(&v->Items()[i]);
      }
      return out + "]";
    }
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      for (const auto& m : v->Members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += " ";
        out += members[i]->key + ":" + PlainText(&members[i]->value);
      }
      return out + "]";
    }
    case json::Type::Null: break;
  }
  return "<nil>";
}

// The answer's first JSON value when it is an object; null otherwise.
json::Value DecodeAnswer(std::string_view body) {
  json::ParseOptions opts;
  opts.allowTrailing = true;
  auto v = json::Parse(body, opts);
  if (!v || !v->IsObject()) return json::Value();
  return std::move(*v);
}

}  // namespace

Status WriteInfo(std::string_view path, const Info& info) {
  return fs::WriteFileAtomic(path, json::Encode(info), 0600);
}

namespace {

// The file, read as ReadInfo reads it, with the owner it shows.
Result<std::pair<std::string, uint32_t>> ReadOwned(std::string_view path) {
  // It holds the secret: read as one, so a fifo or link in its place can
  // neither hang the reader nor send it elsewhere.
  auto fd = fs::OpenRegularNoFollow(path);
  if (!fd) return ErrNotRunning;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return ErrNotRunning;
  auto data = fs::ReadOpened(*fd, path, 64 << 10);
  if (!data) return ErrNotRunning;
  return std::pair<std::string, uint32_t>(std::move(*data), st.st_uid);
}

// Whether `s` is held by a process of `uid`, as the reader's user
// namespace tells it.
bool HeldBy(const net::TcpSocket& s, uint32_t uid) {
  return s.inode != 0 && s.uid == uid && s.uid != net::OverflowUid();
}

proc::Seen ProcessSeen(const Info& info) {
  const auto pid = static_cast<pid_t>(info.pid);
  if (pid != info.pid) return proc::Seen::Ended;  // no process has an id that does not fit
  return proc::Alive(proc::Identity{pid, info.start, info.boot});
}

}  // namespace

Result<Info> ReadInfo(std::string_view path) {
  auto owned = HV_TRY(ReadOwned(path));
  return json::Decode<Info>(owned.first);
}

uint32_t AgentUid(const Info& info, uint32_t fileOwner) {
  const uid_t self = ::geteuid();
  if (self != 0) return self;
  if (info.uid) return *info.uid;
  if (ProcessSeen(info) == proc::Seen::Running) {
    // Read after it was told: a process that started since under its id
    // shows another start.
    auto seen = proc::Inspect(static_cast<pid_t>(info.pid));
    if (seen && seen->stat.start == info.start) return seen->euid;
  }
  return fileOwner;
}

uint64_t ListenerFor(const Info& info, uint32_t uid) {
  if (info.socket != 0) return info.socket;
  // Held by its user from now until a connection is made and asked about,
  // it is the one that takes the connection.
  auto listening = net::ListenerAt(info.addr);
  return listening && *listening && HeldBy(**listening, uid) ? (*listening)->inode : 0;
}

Result<Target> ReadTarget(std::string_view path) {
  auto owned = HV_TRY(ReadOwned(path));
  Target t;
  t.info = HV_TRY(json::Decode<Info>(owned.first));
  t.uid = AgentUid(t.info, owned.second);
  t.listener = ListenerFor(t.info, t.uid);
  return t;
}

Peer WhoIs(int fd, const Target& target) {
  auto listener = net::ListenerOf(fd);
  if (!listener) {
    if (!Is(listener.error(), net::ErrNoSocketDiag)) return Peer::Unasked;
    switch (ProcessSeen(target.info)) {
      case proc::Seen::Running: return Peer::Agent;
      case proc::Seen::Ended: return Peer::Other;
      case proc::Seen::Untold: break;
    }
    return Peer::Assumed;
  }
  const auto& held = *listener;
  if (!held || target.listener == 0 || held->inode != target.listener || !HeldBy(*held, target.uid)) {
    return Peer::Other;
  }
  if (target.info.socket != 0) return Peer::Agent;
  return ProcessSeen(target.info) == proc::Seen::Ended ? Peer::Other : Peer::Agent;
}

Status Confirm(int fd, const Target& target) {
  const Peer peer = WhoIs(fd, target);
  return peer == Peer::Agent || peer == Peer::Assumed ? Ok() : Status(ErrNotRunning);
}

Status Reach(const Info& info, const std::function<Status(int fd)>& connected) {
  // A loopback connect completes at once unless the listener's queue is
  // full, which no agent that serves it lets happen.
  auto conn = http::DialLoopback(rt::Background(), "http://" + info.addr + "/", kConnectLimit);
  if (!conn) return ErrNotRunning;
  if (connected && !connected(conn->Fd())) return ErrNotRunning;
  return Ok();
}

Result<json::Value> Call(const Info& info, std::string_view method, std::string_view path,
                         const std::optional<json::Value>& body, const CallOptions& options) {
  http::Request req;
  req.method = std::string(method);
  req.url = "http://" + info.addr + std::string(path);
  req.headers.push_back({std::string(kSecretHeader), info.secret});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::Write(*body);
  }

  // Plain HTTP on loopback: libcurl and TLS stay unloaded, which keeps the
  // one-shot commands that ask the agent quick to start.
  http::DoOptions dopts;
  dopts.bodyLimit = kMaxAnswer;
  dopts.timeout = kCallLimit;
  auto resp = http::DoLoopback(options.ctx, req, dopts, options.connected);
  if (!resp) return ErrNotRunning;
  // Never followed: the secret would travel with it.
  if (resp->status >= 300 && resp->status < 400 && !resp->Location().empty()) return ErrRedirect;

  std::string_view text = resp->body;
  if (text.size() > kMaxAnswer) text = text.substr(0, kMaxAnswer);
  json::Value answer = DecodeAnswer(text);
  if (resp->status < 300) return answer;
  return Errorf("local control: http %d: %v", resp->status, PlainText(answer.Find("error")))
      .WithPayload(HTTPError{resp->status, answer});
}

}  // namespace hv::machine::localctl
