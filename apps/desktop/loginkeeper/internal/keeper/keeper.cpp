// loginkeeper's operations.
#include "apps/desktop/loginkeeper/internal/keeper/keeper.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>

#include "apps/desktop/platform/permissions.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/proc/proc.h"

namespace hv::desktop::keeper {
namespace {

constexpr int kNotRegistered = 0;
constexpr int kEnabled = 1;
constexpr int kRequiresApproval = 2;
constexpr int kNotFound = 3;

// The main queue: completions of the system's asynchronous calls hand
// their work here, and the process ends when a task says how.
class MainQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  void Exit(int code) {
    std::lock_guard lock(mu_);
    if (!exit_) exit_ = code;
    cv_.notify_one();
  }
  // Runs tasks until one of them calls Exit.
  int Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return exit_.has_value() || !tasks_.empty(); });
      if (exit_) return *exit_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_;
};

using platform::Fail;

bool Registered(int state) { return state != kNotRegistered && state != kNotFound; }

class Keeper {
 public:
  Keeper(const platform::Platform& p, platform::LoginItemService& service, std::string app,
         const Options& opts, std::ostream& out, std::ostream& err)
      : p_(p), service_(service), app_(std::move(app)), opts_(opts), out_(out), err_(err) {}

  int PrintStatus() {
    out_ << StatusJSON(service_.State());
    out_.flush();
    return 0;
  }

  int UnregisterItem() {
    int state = 0;
    if (!ReadState(state)) return exit_;
    if (Registered(state)) {
      if (auto st = service_.Unregister(); !st) return Fail(err_, st.error());
    }
    return PrintStatus();
  }

  int RegisterItem(bool restart) {
    if (auto st = RetireLaunchAgent(); !st) return Fail(err_, st.error());
    int state = 0;
    if (!ReadState(state)) return exit_;
    if (restart && Registered(state)) {
      service_.UnregisterAsync([this](Status st) {
        queue_.Post([this, st] {
          if (!st) return queue_.Exit(Fail(err_, st.error()));
          RegisterPath();
        });
      });
    } else {
      queue_.Post([this] { RegisterPath(); });
    }
    return queue_.Run();
  }

 private:
  // A state that cannot be read fails the operation.
  bool ReadState(int& state) {
    auto s = service_.State();
    if (!s) {
      exit_ = Fail(err_, s.error());
      return false;
    }
    state = *s;
    return true;
  }

  // Runs on the main queue; ends the process through queue_.Exit.
  void RegisterPath() {
    int state = 0;
    if (!ReadState(state)) return queue_.Exit(exit_);
    if (state == kNotRegistered || state == kNotFound) {
      if (auto st = service_.Register(); !st) return queue_.Exit(Fail(err_, st.error()));
    }
    if (!ReadState(state)) return queue_.Exit(exit_);
    if (state == kRequiresApproval) {
      if (auto st = service_.OpenSystemSettingsLoginItems(); !st) {
        return queue_.Exit(Fail(err_, st.error()));
      }
    }
    if (!ReadState(state)) return queue_.Exit(exit_);
    if (state != kEnabled) return queue_.Exit(2);
    std::string item = fs::Join(app_, "Contents/Library/LoginItems/Havelo Remote.app");
    p_.workspace->OpenApplication(item, false, [this](Status st) {
      queue_.Post([this, st] { queue_.Exit(st ? 0 : Fail(err_, st.error())); });
    });
  }

  // The daemon used to start from a per-user launch agent; its own
  // uninstall removes it.
  Status RetireLaunchAgent() {
    std::string plist = fs::Join(opts_.home, "Library/LaunchAgents/app.havelo.agentd.plist");
    if (!fs::Exists(plist)) return Ok();
    proc::Spec spec;
    spec.program = fs::Join(app_, "Contents/Resources/agent/havelo-agentd");
    spec.argv = {spec.program, "service", "uninstall"};
    spec.inheritEnv = true;
    spec.stdIn = proc::Stream::Inherit(0);
    // Our standard output carries the status JSON alone.
    spec.stdOut = proc::Stream::Inherit(2);
    spec.stdErr = proc::Stream::Inherit(2);
    auto child = HV_TRY(proc::Start(spec));
    auto state = HV_TRY(child.Wait());
    if (!state.Success()) return ErrRetireFailed;
    return Ok();
  }

  const platform::Platform& p_;
  platform::LoginItemService& service_;
  std::string app_;
  const Options& opts_;
  std::ostream& out_;
  std::ostream& err_;
  MainQueue queue_;
  int exit_ = 1;
};

}  // namespace

std::string_view StateWord(const Result<int>& state) {
  if (!state) return "unknown";
  switch (*state) {
    case kNotRegistered: return "not-registered";
    case kEnabled: return "enabled";
    case kRequiresApproval: return "approval-required";
    case kNotFound: return "not-found";
    default: return "unknown";
  }
}

std::string StatusJSON(const Result<int>& state) {
  json::Value v = json::Value::Object();
  v.Set("bundleId", json::Value::String(std::string(platform::kHelperID)));
  v.Set("status", json::Value::String(std::string(StateWord(state))));
  return json::Write(v);
}

int Run(const std::vector<std::string>& args, const platform::Platform& p, const Options& opts,
        std::ostream& out, std::ostream& err) {
  auto self = p.bundles->Main();
  if (!self || self->Identifier() != std::string(kAppBundleID)) return Fail(err, ErrNotInBundle);
  platform::LoginItemService* service = p.loginItem(std::string(platform::kHelperID));
  Keeper k(p, *service, self->path, opts, out, err);
  std::string op = args.empty() ? "status" : args[0];
  if (op == "status") return k.PrintStatus();
  if (op == "unregister") return k.UnregisterItem();
  if (op == "register") return k.RegisterItem(false);
  if (op == "restart") return k.RegisterItem(true);
  return Fail(err, ErrUnknownOperation);
}

}  // namespace hv::desktop::keeper
