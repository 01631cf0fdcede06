// Havelo Remote's permission mode and daemon mode.
#include "apps/desktop/remote-helper/internal/remote/remote.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <ostream>

#include "apps/desktop/platform/permissions.h"
#include "base/fs/path.h"
#include "base/proc/proc.h"
#include "base/rt/signals.h"

namespace hv::desktop::remote {
namespace {

using platform::Fail;

// The System Settings pane of each permission, and the request made before
// it opens (none for the permissions macOS cannot be asked for).
struct Pane {
  std::string_view id;
  std::string_view anchor;
  Status (platform::PermissionProbe::*request)();
};

constexpr std::array<Pane, 5> kPanes = {{
    {"screen-recording", "Privacy_ScreenCapture", &platform::PermissionProbe::RequestScreenCapture},
    {"accessibility", "Privacy_Accessibility", &platform::PermissionProbe::RequestAccessibility},
    {"input-monitoring", "Privacy_ListenEvent", &platform::PermissionProbe::RequestListenEvent},
    {"full-disk-access", "Privacy_AllFiles", nullptr},
    {"automation", "Privacy_Automation", nullptr},
}};

constexpr std::string_view kPaneURLPrefix = "x-apple.systempreferences:com.apple.preference.security?";
constexpr std::string_view kBundleIDVariable = "HAVELO_REMOTE_HELPER_BUNDLE_ID";

const Pane* FindPane(std::string_view id) {
  for (const Pane& p : kPanes) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

int PermissionMode(const std::string& word, platform::PermissionProbe& probe,
                   platform::Workspace& workspace, std::ostream& out, std::ostream& err) {
  if (word != "status") {
    const Pane* pane = FindPane(word);
    if (pane == nullptr) return kUsageExit;
    if (pane->request != nullptr) {
      if (Status st = (probe.*(pane->request))(); !st) return Fail(err, st.error());
    }
    // A pane that will not open ends the run before any report.
    if (!workspace.OpenURL(std::string(kPaneURLPrefix) + std::string(pane->anchor))) return 1;
  }
  auto report = Report(probe);
  if (!report) return Fail(err, report.error());
  out << *report;
  out.flush();
  return out ? 0 : 1;
}

// Waits for the daemon to end, passing SIGTERM on to it meanwhile.
int Supervise(proc::Process& daemon, int wake) {
  for (;;) {
    std::array<pollfd, 2> fds{{{daemon.PidFd(), POLLIN, 0}, {wake, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t n = 0;
      (void)!::read(wake, &n, sizeof n);
      // The daemon's end, not the signal, ends the helper.
      if (!daemon.Poll()) (void)daemon.Signal(SIGTERM);
    }
    if (fds[0].revents != 0) break;
  }
  (void)daemon.Wait();
  return 0;
}

int DaemonMode(const platform::Platform& p, std::ostream& err) {
  // SIGTERM is taken by the signal thread instead of ending the helper;
  // children start with every signal unblocked and at its default.
  if (!rt::BlockSignals({SIGTERM})) return 1;
  auto self = p.bundles->Main();
  if (!self) return 1;
  auto launch = PlanDaemon(*self, *p.bundles);
  if (!launch) return 1;

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return 1;
  auto sub = rt::SignalHub::Get().Subscribe({SIGTERM}, [wake](int) {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  if (!sub) return 1;

  proc::Spec spec;
  spec.program = launch->program;
  spec.argv = launch->argv;
  spec.inheritEnv = true;
  spec.env = {std::string(kBundleIDVariable) + "=" + std::string(platform::kHelperID)};
  spec.stdIn = proc::Stream::Inherit(0);
  spec.stdOut = proc::Stream::Inherit(1);
  spec.stdErr = proc::Stream::Inherit(2);
  auto daemon = proc::Start(spec);
  if (!daemon) return Fail(err, daemon.error());
  int code = Supervise(*daemon, wake);
  sub->Reset();
  ::close(wake);
  return code;
}

}  // namespace

Result<std::string> Report(platform::PermissionProbe& probe) {
  bool screen = HV_TRY(probe.ScreenCaptureGranted());
  bool trusted = HV_TRY(probe.AccessibilityTrusted());
  bool listen = HV_TRY(probe.ListenEventGranted());
  platform::RemotePermissions r;
  r.bundleId = std::string(platform::kHelperID);
  r.permissions = {
      {"screen-recording", std::string(screen ? platform::kGranted : platform::kDenied)},
      {"accessibility", std::string(trusted ? platform::kGranted : platform::kDenied)},
      // Without listen-event access keyboard input still works for what
      // the system does, so the missing grant is not a denial.
      {"input-monitoring", std::string(listen ? platform::kGranted : platform::kNotRequired)},
      {"full-disk-access", std::string(platform::kUnknown)},
      {"automation", std::string(platform::kNotRequired)},
  };
  return json::Encode(r) + "\n";
}

Result<DaemonLaunch> PlanDaemon(const platform::Bundle& self, platform::Bundles& bundles) {
  // <App>.app/Contents/Library/LoginItems/Havelo Remote.app
  std::string app = self.path;
  for (int i = 0; i < 4; i++) app = fs::Dir(app);
  platform::Bundle appBundle = HV_TRY(bundles.Load(app));
  auto exe = appBundle.InfoString("CFBundleExecutable");
  if (!exe) return New("the desktop application names no executable");
  std::string agent = fs::Join(app, "Contents/Resources/agent");
  DaemonLaunch l;
  l.program = fs::Join(agent, "havelo-agentd");
  l.argv = {l.program,
            "run",
            "--agent",
            fs::Join(agent, "havelo-machine"),
            "--helper",
            fs::Join(agent, "havelo-elevate"),
            "--app",
            fs::Join(app, "Contents/MacOS", *exe)};
  return l;
}

int Run(const std::vector<std::string>& args, const platform::Platform& p, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) return DaemonMode(p, err);
  if (args.size() == 2 && args[0] == "--permission") {
    return PermissionMode(args[1], *p.probe, *p.workspace, out, err);
  }
  return kUsageExit;
}

}  // namespace hv::desktop::remote
