// The answers of the machine-agent API, after a request has been verified.
#include <iterator>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "testing/fake-service/internal.h"

namespace hv::testing {
namespace {

using namespace fake;
using Answer = FakeService::Answer;

constexpr int64_t kMaxWait = 25;

Answer Bad(std::string_view code, std::string_view message) { return Answer{400, ErrorBody(code, message)}; }
Answer Json(const json::Value& v) { return Answer{200, json::Write(v)}; }

std::optional<json::Value> BodyObject(const httplib::Request& req) {
  auto v = json::Parse(req.body);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

bool IsStringArray(const json::Value* v) {
  if (v == nullptr || !v->IsArray()) return false;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) return false;
  }
  return true;
}

std::string_view QueryOf(const httplib::Request& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

json::Value MachineJSON(const MachineInfo& m) {
  return Obj({{"id", Str(m.id)}, {"orgId", Str(m.orgId)}, {"name", Str(m.name)}});
}

}  // namespace

FakeService::Answer FakeService::Pair(const httplib::Request& req, RecordedRequest& rec) {
  json::Value body = *BodyObject(req);  // Verify read the key from it
  std::string code = StringField(body, "code");
  std::string mode = StringField(body, "mode");
  if (!IsStringArray(body.Find("capabilities"))) return Bad("bad_request", "capabilities must be a list");
  if (mode != "attended" && mode != "unattended") return Bad("bad_request", "mode must be attended or unattended");
  if (pairingCodes_.erase(code) == 0) return Answer{403, ErrorBody("invalid_code", "unknown or used pairing code")};
  auto key = crypto::Base64Decode(StringField(body, "publicKey"), crypto::Base64::RawURL);
  auto m = NewMachine(*key, "", "", "", StringField(body, "name"));
  rec.machineId = m->info.id;
  return Json(Obj({{"machine", MachineJSON(m->info)},
                   {"token", Str(m->info.token)},
                   {"rotateAfterSeconds", Int(options_.rotateAfterSeconds)},
                   {"pollWaitSeconds", Int(options_.pollWaitSeconds)},
                   {"serverTime", Int(NowMs())}}));
}

FakeService::Answer FakeService::Enroll(const httplib::Request& req, RecordedRequest& rec) {
  json::Value body = *BodyObject(req);
  if (!IsStringArray(body.Find("capabilities"))) return Bad("bad_request", "capabilities must be a list");
  auto it = enrollSecrets_.find(StringField(body, "enrollSecret"));
  if (it == enrollSecrets_.end()) return Answer{403, ErrorBody("invalid_secret", "unknown or used enrollment secret")};
  int organizations = it->second;
  enrollSecrets_.erase(it);
  auto key = crypto::Base64Decode(StringField(body, "publicKey"), crypto::Base64::RawURL);
  std::vector<json::Value> machines;
  for (int i = 0; i < organizations; ++i) {
    auto m = NewMachine(*key, "", "", "", StringField(body, "name"));
    if (i == 0) rec.machineId = m->info.id;
    machines.push_back(Obj({{"machine", MachineJSON(m->info)}, {"token", Str(m->info.token)}}));
  }
  return Json(Obj({{"enrollment", Obj({{"id", Str(crypto::NewUUID())}, {"status", Str("active")}})},
                   {"machines", json::Value::Array(std::move(machines))},
                   {"rotateAfterSeconds", Int(options_.rotateAfterSeconds)},
                   {"pollWaitSeconds", Int(options_.pollWaitSeconds)},
                   {"serverTime", Int(NowMs())}}));
}

FakeService::Answer FakeService::Next(const httplib::Request& req, RecordedRequest& rec,
                                      std::unique_lock<std::mutex>& lock) {
  // Exactly "wait=W&seen=S": the order is part of what was signed.
  auto query = ParseQuery(QueryOf(req));
  if (!query || query->size() != 2 || (*query)[0].first != "wait" || (*query)[1].first != "seen") {
    return Bad("bad_request", "the query must be wait=W&seen=S");
  }
  auto wait = ParseDecimal((*query)[0].second);
  auto seen = ParseDecimal((*query)[1].second);
  if (!wait || *wait < 0 || *wait > kMaxWait || !seen || *seen < 0) return Bad("bad_request", "bad wait or seen");

  const std::string machineId = rec.machineId;
  const std::string* command = nullptr;
  auto ready = [&] {
    Machine_* m = FindMachine(machineId);
    command = nullptr;
    for (auto it = m->queue.upper_bound(*seen); it != m->queue.end() && command == nullptr; ++it) {
      const auto& [id, json] = it->second;
      auto known = commands_.find(id);
      if (known == commands_.end() || known->second.answered < it->first) command = &json;
    }
    return command != nullptr || stopping_ || m->info.revoked || m->version != m->answered;
  };
  changed_.wait_for(lock, std::chrono::seconds(*wait), ready);
  Machine_* m = FindMachine(machineId);
  if (m->info.revoked) return Answer{410, ErrorBody("revoked", "this machine was revoked")};
  m->answered = m->version;

  std::string body = "{\"command\":";
  body += command != nullptr ? *command : "null";
  body += Sprintf(",\"serverTime\":%d,\"paused\":%t", NowMs(), m->paused);
  if (m->leasesMode == LeasesMode::Null) {
    body += ",\"leases\":null";
  } else if (m->leasesMode == LeasesMode::Explicit) {
    std::vector<json::Value> leases;
    for (const auto& l : m->leases) leases.push_back(LeaseJSON(l));
    body += ",\"leases\":" + json::Write(json::Value::Array(std::move(leases)));
  }
  body += "}";
  return Answer{200, std::move(body)};
}

FakeService::Answer FakeService::PostResult(const httplib::Request& req, RecordedRequest& rec) {
  auto cmd = commands_.find(rec.commandId);
  if (cmd == commands_.end() || cmd->second.machineId != rec.machineId) {
    return Answer{404, ErrorBody("unknown_command", "no such command for this machine")};
  }
  auto body = BodyObject(req);
  if (!body) return Bad("bad_result", "the result must be a JSON object");
  std::string status = StringField(*body, "status");
  if (status != "ok" && status != "error" && status != "refused") return Bad("bad_result", "bad status");
  auto seq = IntField(*body, "seq");
  if (!seq || !cmd->second.seqs.contains(*seq)) return Bad("bad_result", "seq does not match the command");
  cmd->second.answered = *cmd->second.seqs.rbegin();
  if (!results_.emplace(rec.commandId, req.body).second) {
    return Answer{409, ErrorBody("result_exists", "a result was already posted for this command")};
  }
  return Answer{200, "{}"};
}

FakeService::Answer FakeService::PostChunks(const httplib::Request& req, RecordedRequest& rec) {
  auto cmd = commands_.find(rec.commandId);
  if (cmd == commands_.end() || cmd->second.machineId != rec.machineId) {
    return Answer{404, ErrorBody("unknown_command", "no such command for this machine")};
  }
  auto body = BodyObject(req);
  const json::Value* list = body ? body->Find("chunks") : nullptr;
  if (list == nullptr || !list->IsArray()) return Bad("bad_chunks", "chunks must be a list");
  std::vector<StoredChunk> batch;
  for (const auto& c : list->Items()) {
    auto seq = c.IsObject() ? IntField(c, "seq") : std::nullopt;
    auto ts = c.IsObject() ? IntField(c, "ts") : std::nullopt;
    const json::Value* data = c.IsObject() ? c.Find("data") : nullptr;
    const json::Value* stream = c.IsObject() ? c.Find("stream") : nullptr;
    if (!seq || !ts || data == nullptr || !data->IsString() || stream == nullptr || !stream->IsString()) {
      return Bad("bad_chunks", "a chunk needs seq, stream, data and ts");
    }
    auto bytes = crypto::Base64DecodeFast(data->Text(), crypto::Base64::Std);
    if (!bytes) return Bad("bad_chunks", "chunk data must be standard base64");
    batch.push_back(StoredChunk{*seq, std::string(stream->Text()), std::move(*bytes), *ts});
  }
  auto& stored = chunks_[rec.commandId];
  stored.insert(stored.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  return Answer{200, "{}"};
}

FakeService::Answer FakeService::Artifact(const httplib::Request& req, RecordedRequest& rec) {
  auto query = ParseQuery(QueryOf(req));
  if (!query) return Bad("bad_request", "bad query");
  std::map<std::string, std::string> values;
  std::string last;
  for (const auto& [k, v] : *query) {
    if (k != "commandId" && k != "filename" && k != "kind") return Bad("bad_request", "unknown query key " + k);
    if (k <= last) return Bad("bad_request", "query keys must be in ascending order, once each");
    last = k;
    values[k] = v;
  }
  if (values["commandId"].empty() || values["kind"].empty()) return Bad("bad_request", "commandId and kind are required");
  auto cmd = commands_.find(values["commandId"]);
  if (cmd == commands_.end() || cmd->second.machineId != rec.machineId) {
    return Answer{404, ErrorBody("unknown_command", "no such command for this machine")};
  }
  rec.commandId = values["commandId"];
  StoredArtifact a{crypto::NewUUID(), values["commandId"], values["kind"], values["filename"],
                   req.get_header_value("Content-Type"), req.body};
  std::string id = a.id;
  artifacts_.push_back(std::move(a));
  return Json(Obj({{"artifactId", Str(id)}}));
}

FakeService::Answer FakeService::Heartbeat(const httplib::Request& req, RecordedRequest& rec) {
  auto body = BodyObject(req);
  if (!body) return Bad("bad_heartbeat", "the heartbeat must be a JSON object");
  const json::Value* paused = body->Find("paused");
  if (StringField(*body, "status").empty() || paused == nullptr || !paused->IsBool() ||
      !IsStringArray(body->Find("inflight"))) {
    return Bad("bad_heartbeat", "status, paused and an inflight list are required");
  }
  Machine_* m = FindMachine(rec.machineId);
  const HeartbeatAnswer& h = m->heartbeat;
  Answer answer = Json(Obj({{"serverTime", Int(NowMs())},
                            {"paused", Bool(h.paused.value_or(m->paused))},
                            {"rotateDue", Bool(h.rotateDue)},
                            {"revoked", Bool(h.revoked)},
                            {"config", Obj({{"maxFps", Int(h.maxFps)}, {"jpegQuality", Int(h.jpegQuality)}})}}));
  if (h.revoked) {
    m->info.revoked = true;
    changed_.notify_all();
  }
  return answer;
}

FakeService::Answer FakeService::Rotate(RecordedRequest& rec) {
  Machine_* m = FindMachine(rec.machineId);
  m->previousToken = m->info.token;
  m->previousUntil = NowMs() + options_.tokenGrace.count();
  m->info.token = m->nextToken.empty() ? NewToken() : std::move(m->nextToken);
  m->nextToken.clear();
  m->heartbeat.rotateDue = false;
  return Json(Obj({{"token", Str(m->info.token)}, {"rotateAfterSeconds", Int(m->rotateAfterSeconds)}}));
}

FakeService::Answer FakeService::Unpair(RecordedRequest& rec) {
  FindMachine(rec.machineId)->info.revoked = true;
  changed_.notify_all();
  return Answer{200, "{}"};
}

FakeService::Answer FakeService::Update(const httplib::Request& req) {
  auto query = ParseQuery(QueryOf(req));
  if (!query || query->size() != 3 || (*query)[0].first != "arch" || (*query)[1].first != "os" ||
      (*query)[2].first != "version") {
    return Bad("bad_request", "the query must be arch, os and version in this order");
  }
  return Answer{200, update_};
}

FakeService::Answer FakeService::Consent(const std::string& endpoint, const httplib::Request& req) {
  auto body = BodyObject(req);
  if (!body) return Bad("bad_request", "the consent record must be a JSON object");
  std::string answer = StringField(*body, "answer");
  // A question without an answer waits ("pending"); the daemon takes any
  // other status as the service's final word.
  const std::string status = answer.empty() ? "pending" : "answered";
  if (endpoint == "consent/report") {
    return Json(Obj({{"askId", Str(crypto::NewUUID())}, {"status", Str(status)}, {"answer", Str(answer)}}));
  }
  std::string askId = StringField(*body, "askId");
  if (askId.empty()) return Bad("bad_request", "askId is required");
  return Json(Obj({{"askId", Str(askId)}, {"status", Str(status)}, {"answer", Str(answer)}}));
}

FakeService::Answer FakeService::LeasesEnd(RecordedRequest& rec) {
  Machine_* m = FindMachine(rec.machineId);
  int64_t ended = m->leasesMode == LeasesMode::Explicit ? static_cast<int64_t>(m->leases.size()) : 0;
  if (m->leasesMode == LeasesMode::Explicit) m->leases.clear();
  ++m->version;
  changed_.notify_all();
  return Json(Obj({{"ended", Int(ended)}}));
}

FakeService::Answer FakeService::Presence(const httplib::Request& req, RecordedRequest& rec) {
  auto body = BodyObject(req);
  std::string challenge = body ? StringField(*body, "challenge") : std::string();
  if (challenge.empty()) return Bad("bad_request", "challenge is required");
  std::string proof = crypto::Base64Encode(crypto::HmacSha256(rec.machineId, challenge), crypto::Base64::RawURL);
  auto expires = gotime::Time::FromUnixNano((NowMs() + 5 * 60 * 1000) * 1000000);
  return Json(Obj({{"proof", Str(proof)}, {"expiresAt", Str(gotime::FormatRFC3339UTC(expires))}}));
}

}  // namespace hv::testing
