// Scripting the double from a JSON document, and the control routes
// through which a test drives a running double from another process.
//
// The document (every key optional; unknown keys are refused):
//   {"clockSkewMs": 0,
//    "pairingCodes": ["..."],
//    "enrollSecrets": [{"secret": "...", "organizations": 1}],
//    "update": {...the update description...},
//    "machines": [{"id": "<id, or * for every machine>",
//                  "publicKey": "<base64url, to register a new one>", "token": "...",
//                  "paused": false, "revoked": false,
//                  "leases": "absent" | null | [{"id","generation","mode","expiresAt"}],
//                  "heartbeat": {"paused","rotateDue","revoked","maxFps","jpegQuality"},
//                  "rotation": {"token","rotateAfterSeconds"},
//                  "commands": [{"id","seq","kind","args","issuedAt","expiresAt",
//                                "lease","principal","raw"}]}],
//    "injections": [{"endpoint": "next", "status": 503, "body": "...", "contentType": "...",
//                    "headers": {"Date": "..."}, "delayMs": 0, "location": "...", "times": 1}]}
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "testing/fake-service/internal.h"

namespace hv::testing {
namespace {

using namespace fake;

// Walks one object of the document, refusing keys it was not asked for.
class Reader {
 public:
  // Keeps a reference to the value, not a copy, so the parsed document has to outlive the Reader.
  // The path in where_ grows with each nested reader, such as "machines[0].rotation", and leads
  // the error messages.
  Reader(const json::Value& v, std::string where) : v_(v), where_(std::move(where)) {}

  // Run before the getters, for two reasons: they look members up and so need an object, and they
  // would pass over a misspelt key in silence. With this, "pausd" fails the script instead of
  // leaving the machine running.
  Status Check(std::initializer_list<std::string_view> known) const {
    if (!v_.IsObject()) return Errorf("script: %s must be an object", where_);
    for (const auto& m : v_.Members()) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) {
        return Errorf("script: unknown key %q in %s", m.key, where_);
      }
    }
    return Ok();
  }
  const json::Value* Get(std::string_view key) const { return v_.Find(key); }
  // Only a missing key gives the fallback. A key that is present with another type, null included,
  // is an error.
  Result<std::string> Text(std::string_view key, std::string fallback = "") const {
    const json::Value* v = Get(key);
    if (v == nullptr) return fallback;
    if (!v->IsString()) return Errorf("script: %s.%s must be a string", where_, key);
    return std::string(v->Text());
  }
  // Follows the rule of Text: the fallback stands in for a missing key only, and a number that
  // AsInt cannot give as an integer is refused.
  Result<int64_t> Number(std::string_view key, int64_t fallback = 0) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return fallback;
    auto n = v->AsInt();
    if (!v->IsNumber() || !n) return Errorf("script: %s.%s must be an integer", where_, key);
    return *n;
  }
  // Has three outcomes besides the error: an empty optional for a missing key, true and false.
  // ApplyMachine needs the difference, because a script that does not mention "paused" must leave
  // the machine's state as it is.
  Result<std::optional<bool>> Flag(std::string_view key) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return std::optional<bool>();
    if (!v->IsBool()) return Errorf("script: %s.%s must be a boolean", where_, key);
    return std::optional<bool>(v->AsBool());
  }
  const std::string& Where() const { return where_; }

 private:
  const json::Value& v_;
  std::string where_;
};

// An empty object is a complete lease: a fresh id, generation 1, mode "view" and expiresAt 0,
// which LeaseJSON takes as no expiry and leaves out of the JSON.
Result<FakeLease> ReadLease(const json::Value& v, const std::string& where) {
  Reader r(v, where);
  HV_TRY(r.Check({"id", "generation", "mode", "expiresAt"}));
  FakeLease l;
  l.id = HV_TRY(r.Text("id", crypto::NewUUID()));
  l.generation = HV_TRY(r.Number("generation", 1));
  l.mode = HV_TRY(r.Text("mode", "view"));
  l.expiresAt = HV_TRY(r.Number("expiresAt"));
  return l;
}

// Values left out stay empty or 0 here and are filled in when the command is queued: QueueCommand
// makes the id, QueueLocked picks the seq and both times. Only then are the machine's queue and
// the current clock at hand.
Result<FakeCommand> ReadCommand(const json::Value& v, const std::string& where) {
  Reader r(v, where);
  HV_TRY(r.Check({"id", "seq", "kind", "args", "issuedAt", "expiresAt", "lease", "principal", "raw"}));
  FakeCommand c;
  c.id = HV_TRY(r.Text("id"));
  c.seq = HV_TRY(r.Number("seq"));
  c.kind = HV_TRY(r.Text("kind", c.kind));
  // FakeCommand holds args as JSON text, so the parsed value is written out again. CommandJSON
  // parses it once more when it builds the command.
  if (const json::Value* args = r.Get("args")) c.args = json::Write(*args);
  c.issuedAt = HV_TRY(r.Number("issuedAt"));
  c.expiresAt = HV_TRY(r.Number("expiresAt"));
  // A null lease and a missing one both leave c.lease unset, and CommandJSON then writes "lease":
  // null.
  if (const json::Value* lease = r.Get("lease"); lease != nullptr && !lease->IsNull()) {
    c.lease = HV_TRY(ReadLease(*lease, where + ".lease"));
  }
  // Null and missing are the same here too, but CommandJSON leaves an unset principal out of the
  // command altogether.
  if (const json::Value* p = r.Get("principal"); p != nullptr && !p->IsNull()) {
    Reader pr(*p, where + ".principal");
    HV_TRY(pr.Check({"kind", "id", "label"}));
    c.principal = FakePrincipal{HV_TRY(pr.Text("kind", "user")), HV_TRY(pr.Text("id")), HV_TRY(pr.Text("label"))};
  }
  c.raw = HV_TRY(r.Text("raw"));
  return c;
}

// The endpoint comes back through its own pointer because Inject files injections under it and
// takes it apart from the Injection.
Result<Injection> ReadInjection(const json::Value& v, const std::string& where, std::string* endpoint) {
  Reader r(v, where);
  HV_TRY(r.Check({"endpoint", "status", "body", "contentType", "headers", "delayMs", "location", "times"}));
  Injection inj;
  *endpoint = HV_TRY(r.Text("endpoint"));
  // The name has to be one that Classify returns, for example "next" for commands/next. Any other
  // text is accepted here but matches no request.
  if (endpoint->empty()) return Errorf("script: %s needs an endpoint", where);
  // Status 0, the default, means no canned answer: Handle still applies the delay and the headers,
  // but the request gets its normal answer.
  inj.status = static_cast<int>(HV_TRY(r.Number("status")));
  inj.body = HV_TRY(r.Text("body"));
  inj.contentType = HV_TRY(r.Text("contentType", inj.contentType));
  // An empty value is meaningful: Handle then removes the header from the response, so {"Date":
  // ""} sends no Date.
  if (const json::Value* headers = r.Get("headers")) {
    if (!headers->IsObject()) return Errorf("script: %s.headers must be an object", where);
    for (const auto& m : headers->Members()) {
      if (!m.value.IsString()) return Errorf("script: %s.headers values must be strings", where);
      inj.headers.emplace_back(m.key, m.value.Text());
    }
  }
  inj.delay = std::chrono::milliseconds(HV_TRY(r.Number("delayMs")));
  inj.location = HV_TRY(r.Text("location"));
  // Counts the requests the injection applies to. Zero or less is never counted down by
  // TakeInjection, so such an injection stays until ClearInjections.
  inj.times = static_cast<int>(HV_TRY(r.Number("times", 1)));
  return inj;
}

// Calls fn for each item with its path, such as "machines[1].commands[0]", and stops at the first
// error. A null list means the key was missing and counts as empty. Items handled before the error
// keep their effect.
template <class Fn>
Status ForEachItem(const json::Value* list, const std::string& where, Fn fn) {
  if (list == nullptr) return Ok();
  if (!list->IsArray()) return Errorf("script: %s must be a list", where);
  for (size_t i = 0; i < list->Items().size(); ++i) {
    HV_TRY(fn(list->Items()[i], Sprintf("%s[%d]", where, i)));
  }
  return Ok();
}


Status ApplyEnrollSecret(FakeService& svc, const json::Value& v, const std::string& where) {
  Reader r(v, where);
  HV_TRY(r.Check({"secret", "organizations"}));
  std::string secret = HV_TRY(r.Text("secret"));
  int64_t organizations = HV_TRY(r.Number("organizations", 1));
  svc.AddEnrollSecret(std::move(secret), static_cast<int>(organizations));
  return Ok();
}

// Tells three shapes apart: null, the string "absent" and a list. An empty list is still Explicit,
// which differs from both others.
Status ApplyLeases(FakeService& svc, const std::string& id, const json::Value& leases, const std::string& where) {
  if (leases.IsNull()) {
    svc.SetLeases(id, LeasesMode::Null);
    return Ok();
  }
  // Another string falls through to ForEachItem, which refuses it as not a list.
  if (leases.IsString() && leases.Text() == "absent") {
    svc.SetLeases(id, LeasesMode::Absent);
    return Ok();
  }
  // The list is read in full before SetLeases, so an error in a later lease leaves the machine's
  // present leases untouched.
  std::vector<FakeLease> list;
  Status st = ForEachItem(&leases, where, [&](const json::Value& l, const std::string& w) -> Status {
    list.push_back(HV_TRY(ReadLease(l, w)));
    return Ok();
  });
  if (!st) return st;
  svc.SetLeases(id, LeasesMode::Explicit, std::move(list));
  return Ok();
}

// Builds a whole new answer from the defaults. A key left out therefore returns to its default and
// does not keep the value an earlier script gave it.
Status ApplyHeartbeat(FakeService& svc, const std::string& id, const json::Value& hb, const std::string& where) {
  Reader h(hb, where);
  HV_TRY(h.Check({"paused", "rotateDue", "revoked", "maxFps", "jpegQuality"}));
  HeartbeatAnswer a;
  // Stays optional, unlike the two flags below, so that an answer without "paused" differs from
  // one with false.
  a.paused = HV_TRY(h.Flag("paused"));
  a.rotateDue = HV_TRY(h.Flag("rotateDue")).value_or(false);
  a.revoked = HV_TRY(h.Flag("revoked")).value_or(false);
  a.maxFps = HV_TRY(h.Number("maxFps", a.maxFps));
  a.jpegQuality = HV_TRY(h.Number("jpegQuality", a.jpegQuality));
  svc.SetHeartbeatAnswer(id, a);
  return Ok();
}

// The machines an entry names: an existing id, "*" for all, or a new one
// registered from its public key.
Result<std::vector<std::string>> EntryMachines(FakeService& svc, const Reader& r) {
  std::string id = HV_TRY(r.Text("id"));
  std::vector<std::string> ids;
  // Covers the machines registered at this moment, those of earlier entries in the same script
  // included. With none registered the entry succeeds and does nothing.
  if (id == "*") {
    for (const auto& m : svc.Machines()) ids.push_back(m.id);
    return ids;
  }
  // A known id wins: publicKey and token are not read then, so an entry cannot change the key of
  // an existing machine.
  if (!id.empty() && svc.Machine(id)) return std::vector<std::string>{id};
  // An Ed25519 public key is 32 bytes, which base64url without padding writes as 43 characters.
  auto key = crypto::Base64Decode(HV_TRY(r.Text("publicKey")), crypto::Base64::RawURL);
  if (!key || key->size() != 32) return Errorf("script: %s names no known machine and has no publicKey", r.Where());
  std::string token = HV_TRY(r.Text("token"));
  // AddMachine makes up an id or token that is empty, so the id is taken from its result and not
  // from the script.
  return std::vector<std::string>{svc.AddMachine(*key, std::move(token), id).id};
}

Status ApplyMachine(FakeService& svc, const json::Value& v, const std::string& where) {
  Reader r(v, where);
  HV_TRY(r.Check({"id", "publicKey", "token", "paused", "revoked", "leases", "heartbeat", "rotation", "commands"}));
  std::vector<std::string> ids = HV_TRY(EntryMachines(svc, r));
  // The entry is read anew for each machine, so with "*" a lease or command without an id gets a
  // different one on each of them.
  for (const std::string& id : ids) {
    if (auto paused = HV_TRY(r.Flag("paused"))) svc.SetPaused(id, *paused);
    // Only true acts. False does not undo an earlier revocation.
    if (auto revoked = HV_TRY(r.Flag("revoked")); revoked && *revoked) svc.Revoke(id);
    if (const json::Value* leases = r.Get("leases")) HV_TRY(ApplyLeases(svc, id, *leases, where + ".leases"));
    if (const json::Value* hb = r.Get("heartbeat")) HV_TRY(ApplyHeartbeat(svc, id, *hb, where + ".heartbeat"));
    // A rotation without rotateAfterSeconds sets 86400, one day, in place of the machine's present
    // value.
    if (const json::Value* rot = r.Get("rotation")) {
      Reader rr(*rot, where + ".rotation");
      HV_TRY(rr.Check({"token", "rotateAfterSeconds"}));
      std::string token = HV_TRY(rr.Text("token"));
      int64_t after = HV_TRY(rr.Number("rotateAfterSeconds", 86400));
      svc.SetRotation(id, std::move(token), after);
    }
    // Commands come last, so the pause state and leases of the same entry are already in place
    // when the first of them can be delivered.
    Status st = ForEachItem(r.Get("commands"), where + ".commands", [&](const json::Value& c, const std::string& w) -> Status {
      svc.QueueCommand(id, HV_TRY(ReadCommand(c, w)));
      return Ok();
    });
    if (!st) return st;
  }
  return Ok();
}

}  // namespace

// Sections apply in the order written here, whatever their order in the document, and nothing is
// rolled back: after an error, what came before it stays. mu_ must not be held by the caller,
// since each setter locks it and a std::mutex cannot be locked twice by one thread. Requests to a
// running double may thus fall between two steps.
Status FakeService::ApplyScript(std::string_view text) {
  json::Value doc = HV_TRY(json::Parse(text));
  Reader top(doc, "the script");
  HV_TRY(top.Check({"clockSkewMs", "pairingCodes", "enrollSecrets", "update", "machines", "injections"}));
  // Comes before the machines because QueueLocked stamps commands with NowMs, which includes the
  // skew.
  if (top.Get("clockSkewMs")) SetClockSkew(std::chrono::milliseconds(HV_TRY(top.Number("clockSkewMs"))));
  Status st = ForEachItem(top.Get("pairingCodes"), "pairingCodes", [&](const json::Value& v, const std::string& where) {
    if (!v.IsString()) return Status(Errorf("script: %s must be a string", where));
    AddPairingCode(std::string(v.Text()));
    return Ok();
  });
  if (st) st = ForEachItem(top.Get("enrollSecrets"), "enrollSecrets", [&](const json::Value& v, const std::string& where) {
    return ApplyEnrollSecret(*this, v, where);
  });
  if (!st) return st;
  if (const json::Value* update = top.Get("update")) SetUpdate(json::Write(*update));
  // Entries run in list order, so a later one can name an id that an earlier one registered.
  st = ForEachItem(top.Get("machines"), "machines", [&](const json::Value& v, const std::string& where) {
    return ApplyMachine(*this, v, where);
  });
  if (!st) return st;
  return ForEachItem(top.Get("injections"), "injections", [&](const json::Value& v, const std::string& where) -> Status {
    std::string endpoint;
    Injection inj = HV_TRY(ReadInjection(v, where, &endpoint));
    Inject(endpoint, std::move(inj));
    return Ok();
  });
}

// These routes bypass Handle: they need no token or signature, use up no injection and leave no
// record. The constructor registers them ahead of its catch-all patterns, because httplib takes
// the first pattern that matches.
void FakeService::ControlRoutes() {
  server_->Post("/_fake/script", [this](const httplib::Request& req, httplib::Response& res) {
    if (Status st = ApplyScript(req.body); !st) {
      res.status = 400;
      res.set_content(ErrorBody("bad_script", st.error().Message()), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  server_->Get("/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RequestsJSONL(), "application/x-ndjson");
  });
  server_->Get("/_fake/machines", [this](const httplib::Request&, httplib::Response& res) {
    std::vector<json::Value> list;
    for (const auto& m : Machines()) {
      list.push_back(Obj({{"id", Str(m.id)}, {"orgId", Str(m.orgId)}, {"name", Str(m.name)},
                          {"token", Str(m.token)}, {"revoked", Bool(m.revoked)}}));
    }
    res.set_content(json::Write(json::Value::Array(std::move(list))), "application/json");
  });
  server_->Get(R"(/_fake/downloads/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Counted before the lookup, so requests for unknown names count as well.
    downloadCount_++;
    std::lock_guard lock(mu_);
    auto it = downloads_.find(req.matches[1].str());
    if (it == downloads_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // Answers with the new seq, or 404 when the command or its machine is not known.
  server_->Post(R"(/_fake/redeliver/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto seq = Redeliver(req.matches[1].str());
    if (!seq) {
      res.status = 404;
      return;
    }
    res.set_content(json::Write(Obj({{"seq", Int(*seq)}})), "application/json");
  });
  server_->Get(R"(/_fake/results/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto result = ResultOf(req.matches[1].str());
    if (!result) {
      res.status = 404;
      return;
    }
    res.set_content(*result, "application/json");
  });
  // Holds its worker thread until the command has a result and enough bytes of the stream, or
  // answers 504 once the timeout has passed.
  server_->Post(
      R"(/_fake/await-output/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::Parse(req.body);
        auto bytes = body && body->IsObject() ? IntField(*body, "bytes") : std::nullopt;
        auto timeout = body && body->IsObject() ? IntField(*body, "timeoutMs") : std::nullopt;
        if (!bytes || !timeout) {
          res.status = 400;
          res.set_content(ErrorBody("bad_request", "stream, bytes and timeoutMs are required"),
                          "application/json");
          return;
        }
        const std::string id = req.matches[1].str();
        if (!WaitForOutput(id, StringField(*body, "stream"), *bytes, std::chrono::milliseconds(*timeout))) {
          res.status = 504;
          return;
        }
        // Frees the output just waited for, so a long run does not pile it up. ChunksOf has
        // nothing for this command afterwards, while its result can still be fetched.
        ForgetOutput(id);
        res.set_content("{}", "application/json");
      });
}

}  // namespace hv::testing
