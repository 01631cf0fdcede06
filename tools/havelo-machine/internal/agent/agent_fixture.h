// The agent's test fixture: a home paired with a running service double,
// a run in its own thread, and a reader of the local event stream.
#pragma once

#include "tools/havelo-machine/internal/agent/agent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "base/rt/context.h"
#include "testing/fake-service/fake_service.h"
#include "testing/support/temp_dir.h"
#include "tools/havelo-machine/internal/agent/executors.h"
#include "tools/havelo-machine/internal/agent/internal.h"
#include "tools/havelo-machine/internal/command/runner.h"
#include "tools/havelo-machine/internal/agent/token_keeper.h"
#include "tools/havelo-machine/internal/audit/audit.h"
#include "tools/havelo-machine/internal/journal/journal.h"
#include "tools/havelo-machine/internal/desktop/fake.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"
#include "tools/havelo-machine/internal/uitree/fake.h"

namespace hv::machine::agent {

// Reaches what a run leaves behind: the journal and the audit log.
struct AgentTestAccess {
  static journal::Journal& JournalOf(Agent& a) { return *a.journal_; }
  static void Dispatch(Agent& a, const protocol::Command& cmd) { a.runner_->dispatch(rt::Background(), cmd); }
  static bool RotationDue(Agent& a, const gotime::Time& now) { return a.keeper_->RotationDue(now); }
  static audit::Entry AuditEntry(const Agent& a, const protocol::Command& cmd) {
    return a.runner_->auditEntry(cmd, "start", "Standard");
  }
  static bool Audited(const Agent& a, const protocol::Command& cmd) { return a.runner_->Audited(cmd); }
  static void CheckFullControl(Agent& a, const rt::ContextPtr& ctx) { a.checkFullControl(ctx); }
  static void Heartbeat(Agent& a) { a.keeper_->heartbeat(rt::Background()); }
  static void ForceFacts(Agent& a) { a.keeper_->ForceFacts(); }
  static void Rotate(Agent& a) { a.keeper_->rotate(rt::Background()); }
  static protocol::CommandResult Execute(Agent& a, const protocol::Command& cmd) {
    return a.runner_->execute(rt::Background(), cmd);
  }
  static protocol::CommandResult ExecuteIn(Agent& a, const rt::ContextPtr& ctx, const protocol::Command& cmd) {
    return a.runner_->execute(ctx, cmd);
  }
  static std::vector<int64_t> Launched(Agent& a) { return a.running_.LaunchedIDs(); }
  static bool AuditOpen(Agent& a) { return a.audit_.IsOpen(); }
};


using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}
inline size_t Threads() { return CountEntries("/proc/self/task"); }
// The thread count once it has stopped changing: servers start their
// worker pools in the background.
inline size_t SettledThreads() {
  size_t last = Threads();
  auto stable = std::chrono::steady_clock::now();
  auto end = stable + 5s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    size_t n = Threads();
    if (n != last) {
      last = n;
      stable = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stable > 300ms) {
      break;
    }
  }
  return last;
}
inline size_t Descriptors() { return CountEntries("/proc/self/fd"); }
// How many descriptors of this process are open on `path`.
inline size_t DescriptorsOn(const std::string& path) {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == path) n++;
  }
  ::closedir(d);
  return n;
}

// The lines of an audit file that decode, in order.
inline std::vector<json::Value> AuditLines(const std::string& path) {
  std::vector<json::Value> out;
  auto text = fs::ReadFile(path);
  if (!text.has_value()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (auto v = json::Parse(rest.substr(0, nl)); v.has_value()) out.push_back(*v);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

// Waits until `ok` holds, for at most `limit`.
template <class Fn>
inline bool Eventually(Fn ok, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string Text(const json::Value& status, std::string_view key) {
  const json::Value* v = status.Find(key);
  return v ? (v->IsString() ? std::string(v->Text()) : json::Write(*v)) : "<absent>";
}

inline std::string Text(const AgentStatus& status, std::string_view key) { return Text(json::ToValue(status), key); }

inline std::set<std::string> Keys(const json::Value& v) {
  std::set<std::string> keys;
  for (const auto& m : v.Members()) keys.insert(m.key);
  return keys;
}

inline const std::set<std::string> kBaseKeys{
    "agentVersion", "arch",   "capabilities",   "labels",         "machineId",        "mode",
    "name",         "online", "orgId",          "os",             "paired",           "paused",
    "pausedByServer", "pausedLocally", "recording", "tier",      "underDesktopHost", "url",
    "version"};

inline fs::Environment EnvOf(std::map<std::string, std::string> vars) {
  fs::Environment e;
  e.getenv = [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  e.accountHome = [] { return std::string("/nonexistent"); };
  return e;
}

// A paired home against a running service double.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start().has_value());
    // The process-wide timer thread starts on first use; start it first.
    { auto warm = rt::WithTimeout(rt::Background(), 1h); }
    (void)SettledThreads();
    Seed();
  }

  // A new home paired as a new machine of the same service, in a fresh
  // folder under `base` (the system's temporary folder when empty).
  void Seed(const std::string& base = "") {
    home_.reset();
    dir_ = std::make_unique<testsupport::TempDir>("hv-agent", base);
    auto home = state::Open(dir_->Path(), state::Environment(EnvOf({}), -1));
    ASSERT_TRUE(home.has_value()) << home.error().Message();
    home_.emplace(std::move(*home));
    auto key = home_->LoadOrCreateKey();
    ASSERT_TRUE(key.has_value());
    machine_ = svc_.AddMachine(key->publicKey);
    state::Config cfg;
    cfg.url = svc_.URL();
    cfg.machineId = machine_.id;
    cfg.orgId = machine_.orgId;
    cfg.name = "lab mac";
    cfg.mode = "attended";
    ASSERT_TRUE(home_->SaveConfig(cfg).has_value());
    ASSERT_TRUE(home_->SaveToken(machine_.token).has_value());
  }

  Params BaseParams() {
    Params p;
    p.version = "0.2.47";
    p.allowLoopbackHTTP = true;
    p.logger = getenv("HV_TEST_LOG") ? log::Logger(log::Destination{}) : log::Logger();
    p.env = EnvOf(env_);
    p.backends.desktop = [] { return Result<std::shared_ptr<desktop::Desktop>>(desktop::ErrUnsupported); };
    p.backends.tree = [] { return Result<std::shared_ptr<uitree::Provider>>(uitree::ErrUnavailable); };
    p.notify = [this](std::string_view title, std::string_view msg) {
      std::lock_guard<std::mutex> lock(noticesMu_);
      notices_.push_back(std::string(title) + ": " + std::string(msg));
      return Ok();
    };
    return p;
  }

  std::unique_ptr<Agent> MustNew(Params p) {
    auto a = Agent::New(*home_, std::move(p));
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a.has_value() ? std::move(*a) : nullptr;
  }

  Status WritePolicy(const policy::Policy& p) { return p.Save(home_->Path("policy.json")); }

  // The journal as a run that crashed left it.
  void SeedJournal(const std::vector<protocol::Command>& started, const std::vector<protocol::Command>& finished) {
    std::string legacy = home_->Path("journal.jsonl");
    auto j = journal::OpenMachineJournal(legacy, state::ScopedJournalPath(legacy, svc_.URL(), machine_.orgId, machine_.id));
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    for (const auto& c : started) ASSERT_TRUE((*j)->Start(c).has_value());
    for (const auto& c : finished) {
      ASSERT_TRUE((*j)->Start(c).has_value());
      protocol::CommandResult r;
      r.seq = c.seq;
      r.status = "ok";
      r.durationMs = 12;
      ASSERT_TRUE((*j)->Finish(c.id, r).has_value());
    }
    ASSERT_TRUE((*j)->Close().has_value());
  }

  protocol::Command Queued(std::string kind, int64_t seq) {
    testing::FakeCommand fc;
    fc.kind = std::move(kind);
    fc.seq = seq;
    protocol::Command c;
    c.id = svc_.QueueCommand(machine_.id, fc);
    c.seq = seq;
    c.kind = fc.kind;
    return c;
  }

  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(noticesMu_);
    return notices_;
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  testing::FakeService svc_;
  std::optional<state::Home> home_;
  testing::MachineInfo machine_;
  std::map<std::string, std::string> env_;
  std::mutex noticesMu_;
  std::vector<std::string> notices_;
};

// A run of an agent in its own thread.
class Running {
 public:
  explicit Running(Agent& a) : ctxCancel_(rt::WithCancel(rt::Background())) {
    thread_ = std::thread([this, &a] { result_ = a.Run(ctxCancel_.first); });
  }
  ~Running() { (void)Stop(); }
  Status Stop() {
    ctxCancel_.second();
    return Wait();
  }
  Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::pair<rt::ContextPtr, rt::CancelFunc> ctxCancel_;
  std::thread thread_;
  Status result_;
};

inline localctl::Info WaitForControl(const state::Home& home) {
  std::string path = home.Path("control.json");
  EXPECT_TRUE(Eventually([&] { return fs::Exists(path); }));
  auto info = localctl::ReadInfo(path);
  EXPECT_TRUE(info.has_value());
  return info.has_value() ? *info : localctl::Info{};
}

// Reads the local event stream in a thread until an event of type `last`
// has come (or the stream ends).
class EventReader {
 public:
  EventReader(const localctl::Info& info, std::string last);
  ~EventReader();
  // Calls `poke` until an event has come through, so the stream is known
  // to be open; forgets what came so far.
  bool Prime(const std::function<void()>& poke);
  std::vector<std::string> Finish();

 private:
  bool Take(const std::string& chunk);

  std::string last_;
  std::thread thread_;
  std::mutex mu_;
  std::string buf_;
  std::vector<std::string> events_;
};

// An executor that holds each command until released or stopped, and
// counts what it saw.
class Holder {
 public:
  kinds::Executor Executor() {
    return [this](const rt::ContextPtr& ctx, const protocol::Command& cmd, const protocol::Args&) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        started_.push_back(cmd.id);
      }
      cv_.notify_all();
      std::unique_lock<std::mutex> lock(mu_);
      while (!released_ && !ctx->Done()) cv_.wait_for(lock, 5ms);
      protocol::CommandResult r;
      r.status = ctx->Done() ? "error" : "ok";
      r.result["kind"] = json::Value::String(cmd.kind);
      return r;
    };
  }
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  bool released_ = false;
};

// A loopback stand-in in front of the service double that holds every
// request until Release, then passes it on, so that a test can act while
// a request is known to be under way.
class HeldRelay {
 public:
  // In front of `upstream` ("http://127.0.0.1:<port>").
  explicit HeldRelay(const std::string& upstream);
  // Releases what it holds and stops.
  ~HeldRelay();
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  std::string URL() const;
  // Waits until `n` requests have arrived; false when they did not within
  // 20 s.
  bool WaitArrived(size_t n);
  size_t Arrived();
  // Passes on what it holds and everything after.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The facts of each kind as the agent's own registration gives them, so
// that a stand-in executor runs by the same rules as the real one.
inline Result<std::map<std::string, kinds::Facts, std::less<>>> OwnFacts(ExecHost& host) {
  kinds::Registry own = HV_TRY(kinds::Registry::New());
  HV_TRY(RegisterExecutors(own, host));
  std::map<std::string, kinds::Facts, std::less<>> facts;
  for (const kinds::Row& row : own.Rows()) facts.emplace(row.name, row.facts);
  return facts;
}

// An executor that answers at once.
inline protocol::CommandResult Quick(const rt::ContextPtr&, const protocol::Command& cmd, const protocol::Args&) {
  protocol::CommandResult r;
  r.status = "ok";
  r.result["kind"] = json::Value::String(cmd.kind);
  return r;
}

class RoadTest : public AgentTest {
 protected:
  // exec and type held by `holder_`, facts answered at once; a desktop so
  // that the input kinds are served.
  Params RoadParams() {
    Params p = BaseParams();
    p.kinds = [this](kinds::Registry& reg, ExecHost& host) -> Status {
      auto facts = HV_TRY(OwnFacts(host));
      HV_TRY(reg.Register("exec", holder_.Executor(), facts.at("exec")));
      HV_TRY(reg.Register("type", holder_.Executor(), facts.at("type")));
      return reg.Register("facts", Quick);
    };
    p.desktop = std::make_shared<desktop::FakeDesktop>();
    return p;
  }

  std::string Queue(testing::FakeCommand fc) { return svc_.QueueCommand(machine_.id, std::move(fc)); }
  std::string Queue(std::string kind, std::string args = "{}") {
    testing::FakeCommand fc;
    fc.kind = std::move(kind);
    fc.args = std::move(args);
    return Queue(std::move(fc));
  }

  // A long-running command under a control lease.
  static testing::FakeCommand Exec(std::string args = R"({"command":"true"})") {
    testing::FakeCommand fc;
    fc.kind = "exec";
    fc.args = std::move(args);
    fc.lease = testing::FakeLease{"00000000-0000-4000-8000-00000000000c", 1, "control"};
    fc.principal = testing::FakePrincipal{"user", "u1", "Ada"};
    return fc;
  }

  // The result posted for a command, once it came.
  json::Value ResultOf(const std::string& id) {
    EXPECT_TRUE(Eventually([&] { return svc_.ResultOf(id).has_value(); }, 20s)) << id;
    auto raw = svc_.ResultOf(id);
    if (!raw) return json::Value();
    auto v = json::Parse(*raw);
    return v.has_value() ? *v : json::Value();
  }
  // "status code: message" of the result.
  std::string Outcome(const std::string& id) {
    json::Value r = ResultOf(id);
    const json::Value* err = r.Find("error");
    std::string out = Text(r, "status");
    if (err) out += " " + Text(*err, "code") + ": " + Text(*err, "message");
    return out;
  }

  Holder holder_;
};

}  // namespace hv::machine::agent
