#include <algorithm>
#include <cctype>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "config/settings.h"
#include "testing/fake-service/internal.h"

namespace hv::testing {
namespace fake {

std::string ErrorBody(std::string_view code, std::string_view message) {
  return json::Write(Obj({{"error", Obj({{"code", Str(std::string(code))}, {"message", Str(std::string(message))}})}}));
}

std::string StringField(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

std::optional<int64_t> IntField(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  // Tested first so that only a number reaches AsInt, which can still fail, and both cases end as
  // nothing.
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  auto n = v->AsInt();
  if (!n) return std::nullopt;
  return *n;
}

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for other characters, which FormDecode takes
// as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two characters have to follow the percent sign. In "%41" i is 0 and 0 + 2 < 3, so it
      // decodes; in "%4" 0 + 2 >= 2 and the text is refused before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Splits first and decodes afterwards, so an escaped "&" or "=" stays part of its key or value. An
// empty query gives an empty list, not a failure.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no "&" after it, hence the min. For "a=1&b=2" the first round removes 3 +
    // 1 characters and the second min(3, 4) = 3, which empties the query. A trailing "&" is thus
    // accepted, while "&&" yields an empty pair and is refused below.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // Splits at the first "=", so "a=b=c" has the value "b=c", and "a=" has an empty one.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = FormDecode(pair.substr(0, eq));
    auto value = FormDecode(pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  // At most 18 digits keeps the sum below 10^18, well inside int64_t, so the loop needs no
  // overflow check. "0" passes and "007" does not.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

json::Value LeaseJSON(const FakeLease& lease) {
  Fields f{{"id", Str(lease.id)}, {"generation", Int(lease.generation)}, {"mode", Str(lease.mode)}};
  // Zero stands for a lease without expiry, and the member is then left out.
  if (lease.expiresAt != 0) f.emplace_back("expiresAt", Int(lease.expiresAt));
  return Obj(std::move(f));
}

}  // namespace fake

namespace {

using namespace fake;
constexpr std::string_view kPrefix = "/v1/machine-agent/";

// The endpoint a path names, and the command id inside it; "" when none.
std::pair<std::string, std::string> Classify(std::string_view path) {
  // substr stops at the end of a short path, so such a path simply compares unequal. The second
  // substr runs only when the prefix is there.
  if (path.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view rest = path.substr(kPrefix.size());
  // Whole names come first, and "commands/next" is shortened to "next", the name under which
  // injections and records are kept.
  for (std::string_view name : {"pair", "enroll", "commands/next", "artifacts", "heartbeat", "rotate", "unpair",
                                "update", "consent/report", "consent/answer", "leases/end", "presence"}) {
    if (rest == name) return {name == "commands/next" ? "next" : std::string(name), ""};
  }
  constexpr std::string_view kCommands = "commands/";
  // Picks the id out of commands/<id>/result and commands/<id>/stream: "commands/42/result" gives
  // {"result", "42"}. The rest after the id has to match exactly, so "commands/42/result/x" names
  // no endpoint.
  if (rest.substr(0, kCommands.size()) == kCommands) {
    rest.remove_prefix(kCommands.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view id = rest.substr(0, slash), tail = rest.substr(slash + 1);
    if (tail == "result" || tail == "stream") return {std::string(tail), std::string(id)};
  }
  return {};
}

// One method per endpoint; Handle answers another with 405. A new endpoint that is read with GET
// has to be added here.
std::string_view MethodOf(std::string_view endpoint) {
  return endpoint == "next" || endpoint == "update" ? "GET" : "POST";
}

// Machines have no token before pairing or enrolling, so Verify takes the public key for these two
// from the body.
bool Tokened(std::string_view endpoint) { return endpoint != "pair" && endpoint != "enroll"; }

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing header reads as empty, which the checks in Verify turn into a refusal.
std::string Header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

}  // namespace

FakeService::FakeService() : FakeService(Options{}) {}

// Sets up the server and its routes only. The port is bound and the serving thread started in
// Start, so a test can script the double before it answers anything.
FakeService::FakeService(Options options) : options_(std::move(options)) {
  tls_ = !options_.certFile.empty();
  if (tls_) {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Long polls hold a worker each.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Lets a client send up to 100000 requests over one connection before httplib closes it, so that
  // a long run is not broken up by reconnects.
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true);
  // 64 << 20 is 67108864 bytes, or 64 MiB. httplib refuses a larger body itself, so it reaches
  // neither Handle nor the records.
  server_->set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  ControlRoutes();
  // Everything else is the API, also paths it does not serve, so that those
  // are recorded too.
  server_->Get(R"(/.*)", handler);
  server_->Post(R"(/.*)", handler);
  server_->Put(R"(/.*)", handler);
  server_->Delete(R"(/.*)", handler);
  server_->Patch(R"(/.*)", handler);
}

// The serving thread uses this object, so it has to be joined before the members go away.
FakeService::~FakeService() { Stop(); }

// Returns once the server accepts requests. URL and DownloadURL need the port chosen here, so they
// are of use only after a successful Start.
Status FakeService::Start() {
  if (!server_->is_valid()) return hv::New("fake service: cannot load the TLS certificate or key");
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return hv::New("fake service: cannot bind 127.0.0.1");
  // The port is bound before the thread starts, so a bind failure is reported to the caller. The
  // wait that follows matters to Stop as well, since httplib's stop acts only on a running server.
  thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Ok();
}

// Can be called again: after the join the thread is no longer joinable, so the destructor's call
// after an explicit Stop does nothing more.
void FakeService::Stop() {
  {
    // Set under the lock so that a waiter cannot test stopping_, miss the signal and then go to
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Has to come before the join: the server finishes only when its workers do, and a worker inside
  // Pause would otherwise sit out its full delay.
  changed_.notify_all();
  if (thread_ && thread_->joinable()) {
    server_->stop();
    thread_->join();
  }
}

std::string FakeService::URL() const {
  return Sprintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

int FakeService::Port() const { return port_; }

void FakeService::SetClockSkew(std::chrono::milliseconds skew) {
  // Kept in an atomic and not under mu_, because NowMs runs both with and without the lock held.
  skewMs_.store(skew.count());
}

void FakeService::SetClockTolerance(std::chrono::milliseconds tolerance) {
  // Verify reads the tolerance under the same lock, so a change applies from the next request it
  // checks.
  std::lock_guard<std::mutex> lock(mu_);
  options_.clockTolerance = tolerance;
}

// The double's clock: real time plus the skew. Timestamp checks, the Date header, command times
// and the end of a token's grace all use it, so a skew of -5000 puts all of them five seconds back
// together.
int64_t FakeService::NowMs() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + skewMs_.load();
}

// --- machines ----------------------------------------------------------------

std::string FakeService::NewToken() const {
  return std::string(settings::kMachineTokenPrefix) + crypto::RandomHex(24);
}

std::shared_ptr<FakeService::Machine_> FakeService::NewMachine(std::string publicKey, std::string token,
                                                                std::string id, std::string orgId,
                                                                std::string name) {
  // Expects mu_ to be held. An empty id, orgId or token is replaced by a generated one, so no
  // machine is stored without them.
  auto m = std::make_shared<Machine_>();
  m->info.id = id.empty() ? crypto::NewUUID() : std::move(id);
  m->info.orgId = orgId.empty() ? crypto::NewUUID() : std::move(orgId);
  m->info.name = std::move(name);
  m->info.token = token.empty() ? NewToken() : std::move(token);
  m->info.publicKey = std::move(publicKey);
  m->rotateAfterSeconds = options_.rotateAfterSeconds;
  machines_.push_back(m);
  return m;
}

// Expects mu_ to be held. The pointer survives the growth of machines_, because the vector holds
// shared pointers and moves those, not the machines.
FakeService::Machine_* FakeService::FindMachine(std::string_view id) const {
  for (const auto& m : machines_) {
    if (m->info.id == id) return m.get();
  }
  return nullptr;
}

void FakeService::AddPairingCode(std::string code) {
  std::lock_guard lock(mu_);
  pairingCodes_.insert(std::move(code));
}

void FakeService::AddEnrollSecret(std::string secret, int organizations) {
  std::lock_guard lock(mu_);
  // Adding a secret again replaces its count.
  enrollSecrets_[std::move(secret)] = organizations;
}

// Takes the raw key bytes, not their base64 text. The result is a copy of the machine's details as
// they are now.
MachineInfo FakeService::AddMachine(std::string_view publicKey, std::string token, std::string id) {
  std::lock_guard lock(mu_);
  return NewMachine(std::string(publicKey), std::move(token), std::move(id), "", "machine")->info;
}

std::optional<MachineInfo> FakeService::Machine(std::string_view id) const {
  std::lock_guard lock(mu_);
  if (Machine_* m = FindMachine(id)) return m->info;
  return std::nullopt;
}

std::vector<MachineInfo> FakeService::Machines() const {
  std::lock_guard lock(mu_);
  std::vector<MachineInfo> out;
  for (const auto& m : machines_) out.push_back(m->info);
  return out;
}

// From now on Handle answers the machine's verified requests with 410, unless an injected status
// comes first. The signal wakes requests that are already waiting.
void FakeService::Revoke(std::string_view machineId) {
  {
    std::lock_guard lock(mu_);
    if (Machine_* m = FindMachine(machineId)) m->info.revoked = true;
  }
  changed_.notify_all();
}

// --- the command channel -------------------------------------------------------

std::string FakeService::CommandJSON(const FakeCommand& cmd) const {
  // Sent as it stands, so a test can deliver text that is not a valid command. The other fields
  // then shape only the queue entry, not what the agent sees.
  if (!cmd.raw.empty()) return cmd.raw;
  int64_t issued = cmd.issuedAt != 0 ? cmd.issuedAt : NowMs();
  int64_t expires = cmd.expiresAt != 0 ? cmd.expiresAt : issued + 5 * 60 * 1000;
  Fields f{{"id", Str(cmd.id)}, {"seq", Int(cmd.seq)}, {"kind", Str(cmd.kind)}};
  if (!cmd.args.empty()) {
    // Args that do not parse as JSON are delivered as a string holding the same text.
    auto args = json::Parse(cmd.args);
    f.emplace_back("args", args ? *args : Str(cmd.args));
  }
  f.emplace_back("issuedAt", Int(issued));
  f.emplace_back("expiresAt", Int(expires));
  // The lease member is present even when there is none, as null, whereas a missing principal is
  // left out.
  f.emplace_back("lease", cmd.lease ? LeaseJSON(*cmd.lease) : json::Value::Null());
  if (cmd.principal) {
    Fields p{{"kind", Str(cmd.principal->kind)}};
    if (!cmd.principal->id.empty()) p.emplace_back("id", Str(cmd.principal->id));
    p.emplace_back("label", Str(cmd.principal->label));
    f.emplace_back("principal", Obj(std::move(p)));
  }
  return json::Write(Obj(std::move(f)));
}

// Expects mu_ to be held and the id to be set. The JSON is built here, once, and delivered as
// stored. Callers signal changed_ themselves after unlocking.
int64_t FakeService::QueueLocked(Machine_& m, FakeCommand cmd) {
  // The map is ordered by seq, so rbegin is the highest. A queue holding 3 and 7 gives 8, and an
  // empty one gives 1.
  if (cmd.seq == 0) cmd.seq = m.queue.empty() ? 1 : m.queue.rbegin()->first + 1;
  // Fixed now, so that a redelivery carries the same times.
  if (cmd.issuedAt == 0) cmd.issuedAt = NowMs();
  // Five minutes in milliseconds: issued at 1000, the command expires at 301000.
  if (cmd.expiresAt == 0) cmd.expiresAt = cmd.issuedAt + 5 * 60 * 1000;
  // A seq given by the script replaces the entry already queued under it. This has to come before
  // cmd is moved from below.
  m.queue[cmd.seq] = {cmd.id, CommandJSON(cmd)};
  // Found again on a redelivery, so seqs gathers every number the command was queued under.
  Queued& q = commands_[cmd.id];
  q.machineId = m.info.id;
  q.seqs.insert(cmd.seq);
  const int64_t seq = cmd.seq;
  q.cmd = std::move(cmd);
  return seq;
}

// Returns the command's id, generated if it was empty, or an empty string when the machine is
// unknown and nothing was queued.
std::string FakeService::QueueCommand(std::string_view machineId, FakeCommand cmd) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    Machine_* m = FindMachine(machineId);
    if (m == nullptr) return {};
    if (cmd.id.empty()) cmd.id = crypto::NewUUID();
    id = cmd.id;
    QueueLocked(*m, std::move(cmd));
  }
  // Signalled after the lock is released, so a woken poll does not run straight into a held mutex.
  changed_.notify_all();
  return id;
}

std::optional<int64_t> FakeService::Redeliver(std::string_view commandId) {
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = commands_.find(std::string(commandId));
    Machine_* m = it == commands_.end() ? nullptr : FindMachine(it->second.machineId);
    if (m == nullptr) return std::nullopt;
    // A copy, because QueueLocked writes to this same commands_ entry.
    FakeCommand again = it->second.cmd;
    // Zero makes QueueLocked choose the next number, while id and times stay: a command delivered
    // as 4, with 4 the highest, comes again as 5 with the same expiry.
    again.seq = 0;
    seq = QueueLocked(*m, std::move(again));
  }
  changed_.notify_all();
  return seq;
}

void FakeService::SetPaused(std::string_view machineId, bool paused) {
  {
    std::lock_guard lock(mu_);
    if (Machine_* m = FindMachine(machineId)) {
      m->paused = paused;
      // Raised even if the value is the same as before, so each call counts as a change to the
      // machine's long poll.
      ++m->version;
    }
  }
  changed_.notify_all();
}

void FakeService::SetLeases(std::string_view machineId, LeasesMode mode, std::vector<FakeLease> leases) {
  {
    std::lock_guard lock(mu_);
    if (Machine_* m = FindMachine(machineId)) {
      m->leasesMode = mode;
      // Replaces the whole list; leases from an earlier call are not merged in.
      m->leases = std::move(leases);
      ++m->version;
    }
  }
  changed_.notify_all();
}

std::optional<std::string> FakeService::ResultOf(std::string_view commandId) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(std::string(commandId));
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredChunk> FakeService::ChunksOf(std::string_view commandId) const {
  std::lock_guard lock(mu_);
  auto it = chunks_.find(std::string(commandId));
  return it == chunks_.end() ? std::vector<StoredChunk>{} : it->second;
}

// Expects mu_ to be held. Chunks of 100 and 60 bytes on the asked stream and 40 on another give
// 160. Data is added up as stored, without looking for gaps.
int64_t FakeService::ChunkBytesLocked(std::string_view commandId, std::string_view stream) const {
  auto it = chunks_.find(std::string(commandId));
  int64_t n = 0;
  if (it == chunks_.end()) return n;
  for (const auto& c : it->second) {
    if (c.stream == stream) n += static_cast<int64_t>(c.data.size());
  }
  return n;
}

bool FakeService::WaitForChunkBytes(std::string_view commandId, std::string_view stream, int64_t bytes,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait releases mu_, so the chunks can come in meanwhile, and Record signals after each
  // request. A condition that is already met returns at once, and after the timeout the result is
  // that of one last test.
  return changed_.wait_for(lock, timeout, [&] { return ChunkBytesLocked(commandId, stream) >= bytes; });
}

bool FakeService::WaitForOutput(std::string_view commandId, std::string_view stream, int64_t bytes,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // Both are tested because the result and the last chunks arrive in separate requests, and
    // neither alone shows that the output is complete.
    return results_.contains(std::string(commandId)) && ChunkBytesLocked(commandId, stream) >= bytes;
  });
}

// Drops the chunks, the artifacts and the bodies of the requests that carried them. The result and
// the records themselves stay, so counts made by WaitForRequests do not change.
void FakeService::ForgetOutput(std::string_view commandId) {
  std::lock_guard lock(mu_);
  chunks_.erase(std::string(commandId));
  std::erase_if(artifacts_, [&](const StoredArtifact& a) { return a.commandId == commandId; });
  for (auto& r : records_) {
    // Swapping with an empty string gives up the buffer as well; clear() would keep its capacity.
    if (r.commandId == commandId && (r.endpoint == "stream" || r.endpoint == "artifacts"))
      std::string().swap(r.body);
  }
}

std::vector<StoredArtifact> FakeService::Artifacts() const {
  std::lock_guard lock(mu_);
  return artifacts_;
}

// Unlike SetPaused, this neither raises the version nor signals, so a waiting long poll does not
// notice the change.
void FakeService::SetHeartbeatAnswer(std::string_view machineId, HeartbeatAnswer answer) {
  std::lock_guard lock(mu_);
  if (Machine_* m = FindMachine(machineId)) m->heartbeat = answer;
}

void FakeService::SetRotation(std::string_view machineId, std::string nextToken, int64_t rotateAfterSeconds) {
  std::lock_guard lock(mu_);
  if (Machine_* m = FindMachine(machineId)) {
    m->nextToken = std::move(nextToken);
    m->rotateAfterSeconds = rotateAfterSeconds;
  }
}

void FakeService::SetUpdate(std::string json) {
  std::lock_guard lock(mu_);
  update_ = std::move(json);
}

void FakeService::SetDownload(std::string name, std::string bytes) {
  std::lock_guard lock(mu_);
  downloads_[std::move(name)] = std::move(bytes);
}

// The name goes in unescaped, and the route matches a single path segment, so it should hold no
// slash and nothing that needs escaping.
std::string FakeService::DownloadURL(std::string_view name) const {
  return URL() + "/_fake/downloads/" + std::string(name);
}

int FakeService::Downloads() const { return downloadCount_.load(); }

// --- failures and records --------------------------------------------------------

void FakeService::Inject(std::string endpoint, Injection injection) {
  std::lock_guard lock(mu_);
  // Injections of one endpoint form a queue and are used in the order they were added.
  injections_[std::move(endpoint)].push_back(std::move(injection));
}

void FakeService::ClearInjections() {
  std::lock_guard lock(mu_);
  injections_.clear();
}

std::optional<Injection> FakeService::TakeInjection(const std::string& endpoint) {
  auto it = injections_.find(endpoint);
  if (it == injections_.end() || it->second.empty()) return std::nullopt;
  // Copied before the count changes, because the erase below destroys the element.
  Injection inj = it->second.front();
  Injection& front = it->second.front();
  // With times 2 the first request leaves 1, the second reaches 0 and removes the injection, and
  // the third meets the next in line. One with times 0 or less stays in front and keeps those
  // behind it from being reached.
  if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
  return inj;
}

// Expects mu_ to be held. Records are in the order requests were finished, so a long poll comes
// after requests answered while it waited. httplib sends the response after Handle returns, so a
// test woken here may run before the client has its answer.
void FakeService::Record(RecordedRequest rec) {
  records_.push_back(std::move(rec));
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<RecordedRequest> FakeService::Requests(std::string_view endpoint) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : records_) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

bool FakeService::WaitForRequests(std::string_view endpoint, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every record of the endpoint, refused requests included.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                              [&](const RecordedRequest& r) { return r.endpoint == endpoint; })) >= n;
  });
}

std::string FakeService::RequestsJSONL() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) {
    Fields headers;
    for (const auto& [k, v] : r.headers) headers.emplace_back(k, Str(v));
    out += json::Write(Obj({{"endpoint", Str(r.endpoint)},
                            {"method", Str(r.method)},
                            {"target", Str(r.target)},
                            {"body", Str(r.body)},
                            {"headers", Obj(std::move(headers))},
                            {"machineId", Str(r.machineId)},
                            {"commandId", Str(r.commandId)},
                            {"verified", Bool(r.verified)},
                            {"rejection", Str(r.rejection)},
                            {"status", Int(r.status)},
                            {"receivedAt", Int(r.receivedAt)}}));
    out += '\n';
  }
  return out;
}

// The wait gives up mu_, so other requests go on during a delay. Signals for other changes do not
// cut it short; only Stop does.
void FakeService::Pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
  changed_.wait_for(lock, d, [this] { return stopping_; });
}

// --- one request ---------------------------------------------------------------------

// Checks what every request must prove; nothing on success, else why not.
std::optional<std::string> FakeService::Verify(const std::string& endpoint, const httplib::Request& req,
                                               RecordedRequest& rec, std::unique_lock<std::mutex>&) {
  const std::string token = Header(req, "X-Havelo-Machine-Token");
  std::string publicKey;
  if (Tokened(endpoint)) {
    if (token.empty()) return "missing token";
    const int64_t now = NowMs();
    for (const auto& m : machines_) {
      bool current = crypto::ConstantTimeEqual(token, m->info.token);
      // The old token works strictly before previousUntil: with an end of 5000 it passes at 4999
      // and fails at 5000. The emptiness test covers machines that have not been rotated.
      bool previous = !m->previousToken.empty() && now < m->previousUntil &&
                      crypto::ConstantTimeEqual(token, m->previousToken);
      if (current || previous) {
        publicKey = m->info.publicKey;
        rec.machineId = m->info.id;
        break;
      }
    }
    // The key was filled in only on a match, so an empty one means that no machine has this token.
    if (publicKey.empty()) return "unknown token";
  } else {
    if (req.has_header("X-Havelo-Machine-Token")) return "a token on a request made before pairing";
    // The key comes from the request itself, so the signature proves that the sender holds the
    // private half of the key it wants to register.
    auto body = json::Parse(req.body);
    if (!body || !body->IsObject()) return "body is not a JSON object";
    auto key = crypto::Base64Decode(StringField(*body, "publicKey"), crypto::Base64::RawURL);
    if (!key || !crypto::Ed25519ValidPoint(*key)) return "no usable publicKey";
    publicKey = *key;
  }

  const std::string tsText = Header(req, "X-Havelo-Machine-Ts");
  const std::string nonce = Header(req, "X-Havelo-Machine-Nonce");
  const std::string sigText = Header(req, "X-Havelo-Machine-Sig");
  auto ts = ParseDecimal(tsText);
  if (!ts) return "bad timestamp";
  // The bound itself is still accepted: with a tolerance of 300000 and the clock at 1000000, a
  // timestamp of 700000 passes and 699999 does not.
  if (std::llabs(*ts - NowMs()) > options_.clockTolerance.count()) return "timestamp outside the tolerance";
  auto nonceBytes = crypto::Base64Decode(nonce, crypto::Base64::RawURL);
  // 16 bytes are 128 bits, which take 22 base64 characters without padding. The text length is
  // checked too, so that padded or longer spellings are refused.
  if (nonce.size() != 22 || !nonceBytes || nonceBytes->size() != 16) return "bad nonce";
  auto sig = crypto::Base64Decode(sigText, crypto::Base64::RawURL);
  // An Ed25519 signature has 64 bytes, or 86 characters without padding.
  if (sigText.size() != 86 || !sig) return "bad signature encoding";

  // The signer has to build exactly the same bytes: five lines that each end in a newline, then
  // the hex SHA-256 of the body without one. The target includes the query, and timestamp and
  // nonce go in as the header text that was sent, not as decoded values.
  std::string canonical = "HVM1\n";
  canonical += req.method + "\n";
  canonical += req.target + "\n";
  canonical += tsText + "\n";
  canonical += nonce + "\n";
  canonical += crypto::HexEncode(crypto::Sha256(req.body));
  if (!crypto::Ed25519Verify(publicKey, canonical, *sig)) return "signature does not verify";
  // Comes last, so a request refused for another reason does not use up its nonce. The set is
  // shared by all machines.
  if (!nonces_.insert(nonce).second) return "nonce used before";
  return std::nullopt;
}

// Holds mu_ from start to end, so requests take effect one at a time except where one waits. Each
// one is recorded once, whatever the outcome.
void FakeService::Handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.body = req.body;
  // Taken before a delay or a long poll can hold the request, so it shows the arrival and not the
  // answer.
  rec.receivedAt = NowMs();
  for (const auto& [k, v] : req.headers) {
    // httplib adds these entries itself; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    // Names are stored in lower case so that tests find them however the client wrote them. When a
    // header is repeated, the last value stays.
    rec.headers[Lower(k)] = v;
  }
  std::string_view target = req.target;
  auto [endpoint, commandId] = Classify(target.substr(0, target.find('?')));
  rec.endpoint = endpoint;
  rec.commandId = commandId;

  Answer answer;
  std::optional<Injection> injection;
  // The order of the cases matters: a wrong path or method is answered before Verify, so it uses
  // up no nonce, and no refused request uses up an injection.
  if (endpoint.empty()) {
    answer = Answer{404, ErrorBody("not_found", "no such endpoint")};
  } else if (req.method != MethodOf(endpoint)) {
    answer = Answer{405, ErrorBody("method_not_allowed", "method not allowed")};
  } else if (auto why = Verify(endpoint, req, rec, lock)) {
    rec.rejection = *why;
    answer = Answer{401, ErrorBody("machine_auth_failed", *why)};
  } else {
    rec.verified = true;
    injection = TakeInjection(endpoint);
    if (injection && injection->delay.count() > 0) Pause(lock, injection->delay);
    // Looked up after the pause, which released the lock, so a revocation made during the delay
    // already counts. For pair and enroll Verify sets no machineId, and m is null.
    Machine_* m = FindMachine(rec.machineId);
    // An injected status wins even over a revocation, and Dispatch is skipped, so the request
    // changes nothing in the machine's state.
    if (injection && injection->status != 0) {
      answer = Answer{injection->status, injection->body, injection->contentType, {}};
      if (!injection->location.empty()) answer.headers.emplace_back("Location", injection->location);
    } else if (m != nullptr && m->info.revoked) {
      answer = Answer{410, ErrorBody("revoked", "this machine was revoked")};
    } else {
      answer = Dispatch(endpoint, req, rec, lock);
    }
  }

  res.status = answer.status;
  // NowMs is in milliseconds and the time in nanoseconds, hence the factor. The date carries the
  // skew, so the client sees the clock its timestamps are judged by.
  res.set_header("Date", gotime::FormatHTTPDate(gotime::Time::FromUnixNano(NowMs() * 1000000)));
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (injection) {
    for (const auto& [k, v] : injection->headers) {
      // set_header adds to the headers and does not replace, so the old value is removed first.
      // With an empty value the header stays removed.
      res.headers.erase(k);
      if (!v.empty()) res.set_header(k, v);
    }
  }
  // set_content also sets the content type, after the injected headers, so an injection changes it
  // through contentType and not through headers. An empty body gets none.
  if (!answer.body.empty()) res.set_content(answer.body, answer.contentType);
  rec.status = answer.status;
  // Last, because it moves rec away and wakes waiting tests, which should find the status and the
  // request's effects in place.
  Record(std::move(rec));
}

// Only Next is given the lock, to release it while a long poll waits; the others run through with
// mu_ held. Presence takes what is left, so a name added to Classify needs its own branch here or
// it ends up there.
FakeService::Answer FakeService::Dispatch(const std::string& endpoint, const httplib::Request& req,
                                          RecordedRequest& rec, std::unique_lock<std::mutex>& lock) {
  if (endpoint == "pair") return Pair(req, rec);
  if (endpoint == "enroll") return Enroll(req, rec);
  if (endpoint == "next") return Next(req, rec, lock);
  if (endpoint == "result") return PostResult(req, rec);
  if (endpoint == "stream") return PostChunks(req, rec);
  if (endpoint == "artifacts") return Artifact(req, rec);
  if (endpoint == "heartbeat") return Heartbeat(req, rec);
  if (endpoint == "rotate") return Rotate(rec);
  if (endpoint == "unpair") return Unpair(rec);
  if (endpoint == "update") return Update(req);
  if (endpoint == "consent/report" || endpoint == "consent/answer") return Consent(endpoint, req);
  if (endpoint == "leases/end") return LeasesEnd(rec);
  return Presence(req, rec);
}

}  // namespace hv::testing
