/*
 * Shows a desktop notice by starting the system's notice program and watching it from a thread of
 * its own, so the caller does not wait for it to finish. Notify takes one of a few places counted
 * in inFlight, starts the program through the launcher and hands it to Watch. A place taken must
 * be given back exactly once: by Watch when the thread runs, otherwise by the branch of Notify
 * that fails.
 */
#include <csignal>

#include <atomic>
#include <memory>

#include "base/proc/proc.h"
#include "base/rt/thread.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/sysinfo/internal.h"

namespace hv::machine::sysinfo {

namespace {

constexpr int kMaxNotices = 4;
constexpr size_t kMaxNoticeRunes = 512;
constexpr std::chrono::seconds kNoticeLimit{15};

std::atomic<int> inFlight{0};

// Program arguments are C strings, so a NUL would end the text early. The cut counts code points,
// not bytes: 600 times "é" becomes 512 of them, 1024 bytes.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\0') out.push_back(c);
  }
  return std::string(text::CutRunes(out, kMaxNoticeRunes));
}

// notify-send's own options end at "--", so a title starting with "-" is
// shown, not read as an option.
std::vector<std::string> LinuxNotifyArgv(std::string_view title, std::string_view message) {
  return {"notify-send", "--", Clean(title), Clean(message)};
}

class RealNotice final : public NoticeProcess {
 public:
  explicit RealNotice(proc::Process p) : p_(std::move(p)) {}
  bool WaitFor(std::chrono::nanoseconds d) override {
    auto st = p_.WaitFor(d);
    // Only a passed deadline means still running. Any other wait error counts as ended, so Watch
    // does not kill on it.
    return st || !Is(st.error(), rt::DeadlineExceeded);
  }
  void Kill() override {
    (void)p_.KillGroup(SIGKILL);
    (void)p_.Wait();
  }

 private:
  proc::Process p_;
};

class RealLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<NoticeProcess>> Start(const std::vector<std::string>& argv) override {
    if (argv.empty()) return Errorf("no program to start");
    proc::Spec spec;
    spec.program = argv[0];
    spec.argv = argv;
    spec.inheritEnv = true;
    // A group of its own lets Kill reach what the notice started without hitting the agent's own
    // group.
    spec.setpgid = true;
    proc::Process p = HV_TRY(proc::Start(spec));
    return std::unique_ptr<NoticeProcess>(new RealNotice(std::move(p)));
  }
};

// Waits for the notice, kills it when it overstays, and gives its place
// back.
void Watch(NoticeProcess& n) {
  if (!n.WaitFor(kNoticeLimit)) n.Kill();
  // Comes after Kill returns, so an overstaying notice holds its place until it has been reaped.
  inFlight.fetch_sub(1);
}

}  // namespace

Launcher& ProcessLauncher() {
  static RealLauncher launcher;
  return launcher;
}

// The texts travel as arguments of the run handler, not as script source, so quotes in them need
// no escaping. Item 1 is the fixed word, which makes the title item 2 and the message item 3.
std::vector<std::string> DarwinNotifyArgv(std::string_view title, std::string_view message) {
  return {"/usr/bin/osascript",
          "-e",
          "on run argv",
          "-e",
          "display notification (item 3 of argv) with title (item 2 of argv)",
          "-e",
          "end run",
          "havelo",
          Clean(title),
          Clean(message)};
}

int NoticesInFlight() { return inFlight.load(); }

Status Notify(std::string_view title, std::string_view message, const Platform& platform) {
  detail::Resolved r = detail::Resolve(platform);
  std::vector<std::string> argv;
  if (r.system == "darwin") {
    argv = DarwinNotifyArgv(title, message);
  } else if (r.system == "linux") {
    argv = LinuxNotifyArgv(title, message);
  } else {
    return Errorf("desktop notices are not supported on %s", r.system);
  }

  // Adding first and checking the result means two callers cannot both take the last place. With
  // four running the sum is 5, so the call backs out; NoticesInFlight may briefly show that extra
  // one.
  if (inFlight.fetch_add(1) + 1 > kMaxNotices) {
    inFlight.fetch_sub(1);
    return ErrTooManyNotices;
  }
  auto started = r.launcher.Start(argv);
  if (!started) {
    inFlight.fetch_sub(1);
    return started.error();
  }
  // Shared because the thread's function keeps a copy while this one still needs the notice to
  // kill it if the thread cannot start.
  std::shared_ptr<NoticeProcess> notice = std::move(*started);
  Status spawned = rt::StartThread("notice", [notice] { Watch(*notice); });
  if (!spawned) {
    // Nobody would reap it: end it here rather than leave it to hang.
    notice->Kill();
    inFlight.fetch_sub(1);
    return spawned;
  }
  return Ok();
}

}  // namespace hv::machine::sysinfo
