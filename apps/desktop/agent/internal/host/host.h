// The desktop host: the centre of havelo-agentd. Built once from a Config
// by New and run once by Run: it serves the IPC socket, keeps the machine
// agent running under its supervisor, keeps state.json, and wires the
// feature packages that serve their own methods (status, grants,
// controllers, approval, enrolment, storage, person),
// and removes this installation when the desktop application is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/host/lifecycle.h"
#include "apps/desktop/agent/internal/host/server.h"
#include "apps/desktop/agent/internal/host/state.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "apps/desktop/agent/internal/permissions/permissions.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "apps/desktop/agent/internal/status/status.h"
#include "apps/desktop/agent/internal/host/parts.h"
#include "base/error/error.h"
#include "base/fmt/fmt.h"
#include "base/net/net.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::agentd::host {

// The snapshot is the status package's; the host answers it.
using status::FitSnapshot;
using status::PairedAs;
using status::StatusSnapshot;

// The owner check's answer when no desktop application identity is
// configured: nobody gets the owner role.
inline const Sentinel ErrNoOwner{"no desktop app identity is configured for this host"};

// The actor of the host's own lifecycle records and of every person's
// action through the IPC methods.
inline constexpr std::string_view kOwnerActor = "owner (this computer)";

// What the daemon's run command fills; a zero field takes its default.
struct Config {
  paths::Paths paths;                          // the daemon's folders and socket
  std::string version;                         // the daemon's version
  std::string osName;                          // "darwin", "linux" or "windows": per-platform behaviour
  std::string agentBinary;                     // havelo-machine
  std::string elevateHelper;                   // havelo-elevate
  std::string helperSHA256;                    // the helper pin; empty: no pinning
  std::shared_ptr<keystore::Store> keystore;   // its kind is shown; none: "none"
  std::shared_ptr<broker::Prompter> prompter;  // none: DefaultPrompter(osName)
  std::shared_ptr<broker::Elevator> elevator;  // runs the helper as administrator; may be none
  std::string mechanism;                       // the elevator's name, shown in status
  ipc::LogSink logf;                           // the daemon log; none: nothing is logged
  // Every timestamp, age, tick and wait of the host; the system clock when
  // null. Must outlive the host.
  const rt::Clock* clock = nullptr;
  // Opens the desktop application (at the path) as the indicator.
  std::function<Status(const std::string& appPath)> launchIndicator;
  // Whether the desktop application is still installed; none: it is.
  std::function<bool(const std::string& appPath)> appInstalled;
  // Purges the daemon's files and service when the host removes itself.
  std::function<Status()> onUninstall;
  // Served instead of a socket of the host's own.
  std::shared_ptr<net::Listener> listener;
  std::chrono::nanoseconds tickEvery{0};             // [3 s]
  std::chrono::nanoseconds installCheckEvery{0};     // [10 min]
  std::chrono::nanoseconds uninstallHintConfirm{0};  // [2 s]
  // Claims the endpoint when no listener is given: the listener and the
  // endpoint's path, which replaces paths.socket.
  std::function<Result<std::pair<net::Listener, std::string>>()> claimEndpoint;
  // Asked on every tick: does this start still own the endpoint?
  std::function<bool(const std::string& endpoint)> endpointStillOurs;
  // Whether a peer that proved the owner token is the desktop application;
  // none: nobody is (ErrNoOwner).
  ipc::OwnerCheck ownerVerifier;
  // The remote helper's id, answered by hello; set only when the daemon
  // has the permission bridge to that helper.
  std::string remoteHelperId;
  // Enrolment's limits on the host clock; zero or negative: the default,
  // applied where read.
  std::chrono::nanoseconds beginBudget{0};     // [25 s] the whole of enroll.begin
  std::chrono::nanoseconds enrollWindow{0};    // [10 min] from a begin to its completion
  std::chrono::nanoseconds enrollBudget{0};    // [85 s] the whole of enroll.complete
  std::chrono::nanoseconds connectTimeout{0};  // [45 s] the wait for the agent to come online
  std::chrono::nanoseconds connectPoll{0};     // [0.5 s] the step of that wait
  // Asks Havelo Remote for the privacy permissions; none: the permission
  // methods answer helper_unavailable.
  permissions::Bridge remotePermissions;
};

inline constexpr std::chrono::seconds kDefaultTickEvery{3};
inline constexpr std::chrono::minutes kDefaultInstallCheckEvery{10};
inline constexpr std::chrono::seconds kDefaultUninstallHintConfirm{2};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds the host: folders, audit log, state, machine driver,
  // controllers (the input gate and the person's blocks), grants, manifest,
  // approval (the control-access holder and the consent-gate reader),
  // bound to the controllers as their control access, the published
  // status, the controllers' elevator, dialog and broker, enrolment,
  // storage and the person's methods, in that order. Nothing runs yet. The
  // first failure is returned unchanged.
  static Result<std::shared_ptr<Host>> New(Config cfg);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // Serves until `ctx` ends or Stop is called, then shuts down in order and
  // returns what serving returned, or the first start-up error (a listener
  // error before anything was written). Called once. Every task it starts
  // has ended, and the pid file is gone, when it returns.
  Status Run(const rt::ContextPtr& ctx);

  // An uninstall hint: true when it removed this installation.
  bool CheckInstalledNow(const rt::ContextPtr& ctx);

  // Ends the run; any task, any number of times, also before Run.
  void Stop();

  // The status snapshot with the last 20 audit records, trimmed to fit in
  // one IPC answer (FitSnapshot).
  StatusSnapshot Snapshot();

  // Reads the agent's status afresh, publishes it, launches the indicator
  // when due and sends the status event when the snapshot changed.
  void Refresh(const rt::ContextPtr& ctx);

  // The display variables of the person's session: those hello brought,
  // completed from the daemon's own environment. A copy.
  std::map<std::string, std::string> SessionEnv();

  // The remote controllers' blocks, leases, input gate and broker.
  controllers::Controllers& Controllers() { return *controllers_; }

  // The IPC dispatcher, for registering methods before Run.
  dispatch::Dispatcher& Dispatch() { return *dispatcher_; }

  // Formats, redacts and hands one line to the configured log.
  template <class... Args>
  void Logf(std::string_view format, Args&&... args) const {
    if (cfg_.logf) LogLine(Sprintf(format, std::forward<Args>(args)...));
  }

  // The agent's status, its error and the revision it was published
  // under; with `reuse`, one published less than 1 s ago. A read that
  // finishes after a later read was published returns that one instead.
  using AgentRead = status::AgentRead;
  AgentRead ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse);

  // Sends the status event when its JSON differs from the last one sent.
  void BroadcastIfChanged();

  // The approvals of remote control; made by New.
  approval::Approvals& Approvals() { return *approvals_; }

  // For tests and the daemon's own commands.
  const Config& Settings() const { return cfg_; }
  machine::Agent& Machine() { return *agent_; }

 private:
  friend class HostAccess;
  friend Result<std::vector<dispatch::MethodSpec>> MethodTable();  // EachMethodPackage without a host
  class ServicesImpl;                                              // what every feature package receives
  explicit Host(Config cfg);

  void LogLine(const std::string& line) const;
  void Audit(std::string_view kind, std::string_view detail) const;

  std::vector<std::string> AgentEnv();
  // Run's pieces: the supervisor (not yet running), and serving with the
  // supervisor and the tick beside it until the run ends, then the
  // orderly stop of both.
  machine::Supervisor* StartSupervisor();
  Status Serve(const rt::ContextPtr& ctx, const rt::CancelFunc& cancel, net::Listener& listener,
               machine::Supervisor& supervisor);
  std::vector<std::string> PrivateDirs() const;
  std::vector<std::string> SupervisorEnv() const;
  // Enrolment bound to this host's services and state.
  std::unique_ptr<enroll::Enrolment> NewEnrolment();

  // Calls `each(rows, object)` for every package that serves methods, in
  // order, and stops at the first failure: `rows` is the package's
  // constant table, `object(host)` the object of a built host that
  // answers them (methods.cpp).
  template <class Each>
  static Status EachMethodPackage(Each&& each);
  // Binds every package's rows to its object on `d`, then checks that no
  // published method is left without a handler.
  Status BindMethods(dispatch::Dispatcher& d);

  // Set by New, not changed afterwards.
  Config cfg_;
  const rt::Clock& clock_;
  gotime::Time started_;
  redact::Redactor redactor_;
  std::unique_ptr<audit::Log> audit_;
  std::shared_ptr<machine::Agent> agent_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;

  // The IPC server, from Run until its end. Its lock may be taken with
  // any other held; under it no lock of the host's is taken.
  IpcServer server_;
  // What ends the run, the tasks requests start on it, the supervisor and
  // whether the run has ended, under the host lock: taken by a package
  // with no lock of its own held; under it only the enrolment's lock is
  // taken (MarkStopping), and a task is started (Spawn).
  Lifecycle life_;

  // The services the feature packages receive and state.json: set by New,
  // then not changed; declared before the packages, which end first.
  std::unique_ptr<ServicesImpl> services_;
  std::unique_ptr<state::State> state_;  // its own lock, a leaf but for the enrolment's
  // The installation check of the tick and the uninstall hints: set by
  // New, then not changed. Its lock is a leaf; the removal (the agent's
  // revocation, the purge, the run's stop) runs outside it.
  std::unique_ptr<InstallWatch> install_;

  // The feature packages: set by New, then not changed; not under the
  // host lock. New builds them in the building order of their packages
  // (state, controllers, grants, approvals, status, enrolment, storage,
  // person), each taking those before it; a package reaches one built
  // after it only through the services or an interface bound after both
  // are made (the controllers' ControlAccess). They are declared so that
  // each ends before what it uses: those calls run only from requests,
  // the tick and the approvals' timers, which end with Run or with the
  // approvals.
  // The published status: every package reaches it through the services,
  // so it ends after them. Its lock comes after the host lock; under it
  // only the controllers' lease lock is taken.
  std::unique_ptr<status::Publisher> status_;
  // The broker holds the grants' store, so the grants end after the
  // controllers.
  std::unique_ptr<grants::Grants> grants_;
  // The input gate, the blocks, the leases and the broker; their locks are
  // leaves but for the block lock, which takes the state lock.
  std::unique_ptr<controllers::Controllers> controllers_;
  std::unique_ptr<enroll::Enrolment> enroll_;
  std::unique_ptr<storage::Storage> storage_;
  // The person's and the lifecycle methods; uses enroll_, controllers_,
  // grants_ and status_.
  std::unique_ptr<person::Person> person_;
  // The approvals of remote control. Declared last so that they end, and
  // their timers are joined, before anything they touch goes (the
  // controllers' gate and block list among it). Their locks may be held
  // while the broker's, the audit log's and the server's are taken
  // (approvals.h).
  std::unique_ptr<approval::Approvals> approvals_;
};

// A peer that proved the owner token is never the desktop application.
Status NoOwner(const net::Conn& conn, const ipc::Peer& peer);

}  // namespace hv::agentd::host
