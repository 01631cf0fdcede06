#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/http/loopback.h"
#include "base/proc/proc.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::localctl {

namespace {

constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr auto kCallLimit = std::chrono::seconds(10);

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

Result<Info> ReadInfo(std::string_view path) {
  // It holds the secret: read as one, so a fifo or link in its place can
  // neither hang the reader nor send it elsewhere.
  auto data = fs::ReadRegularNoFollow(path, 64 << 10);
  if (!data) return ErrNotRunning;
  return json::Decode<Info>(*data);
}

bool Running(const Info& info) {
  const auto pid = static_cast<pid_t>(info.pid);
  if (pid != info.pid) return false;  // no process has an id that does not fit
  return proc::Alive(proc::Identity{pid, info.start, info.boot}).value_or(true);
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
