/*
 * Answers probe calls from tables and lets a test decide when a notice ends. Start creates a State
 * shared by the launcher and the Notice it returns; the code waiting on that notice blocks in
 * WaitFor until End, Expire or Kill sets a flag and signals. The launcher's mutex guards its lists
 * and each State's mutex guards its flags, and the two are not held together.
 */
#include "tools/havelo-machine/internal/sysinfo/fake.h"

#include <cerrno>

#include "base/fs/fs.h"

namespace hv::machine::sysinfo {

namespace {
Error Missing(std::string_view op, std::string_view path) { return fs::PathErr(op, path, ENOENT); }
}  // namespace

std::string FakeProbe::Getenv(std::string_view name) {
  auto it = env.find(std::string(name));
  return it != env.end() ? it->second : "";
}

Result<std::string> FakeProbe::KernelRelease() {
  if (!kernelRelease) return Error("uname: operation not permitted");
  return *kernelRelease;
}

Result<std::string> FakeProbe::SysctlString(std::string_view name) {
  auto it = sysctlStrings.find(std::string(name));
  if (it == sysctlStrings.end()) return Missing("sysctl", name);
  return it->second;
}

Result<uint64_t> FakeProbe::SysctlUint64(std::string_view name) {
  auto it = sysctlInts.find(std::string(name));
  if (it == sysctlInts.end()) return Missing("sysctl", name);
  return it->second;
}

Result<FsSpace> FakeProbe::StatFS(std::string_view path) {
  auto it = statfs.find(std::string(path));
  if (it == statfs.end()) return Missing("statfs", path);
  return it->second;
}

Result<std::vector<std::string>> FakeProbe::ListDir(std::string_view path) {
  auto it = dirs.find(std::string(path));
  if (it == dirs.end()) return Missing("open", path);
  return it->second;
}

Result<std::string> FakeProbe::ReadFile(std::string_view path) {
  auto it = files.find(std::string(path));
  if (it == files.end()) return Missing("open", path);
  return it->second;
}

Result<std::vector<RawInterface>> FakeProbe::Interfaces() {
  if (!interfaces) return Error("route ip+net: netlinkrib: permission denied");
  return *interfaces;
}

// Shares its State with the launcher, so a test can still ask Killed after the watcher has
// destroyed the notice.
class FakeLauncher::Notice final : public NoticeProcess {
 public:
  explicit Notice(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool WaitFor(std::chrono::nanoseconds d) override {
    std::unique_lock lock(s_->mu);
    // The limit is published before blocking, and the signal wakes a test already waiting in
    // WaitLimit on the same condition variable.
    s_->limit = d;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->ended || s_->expired; });
    // When both flags are set, ended wins and the caller sees no timeout.
    return s_->ended;
  }
  void Kill() override {
    std::lock_guard lock(s_->mu);
    s_->killed = true;
    // Kill also counts as an end, so a later WaitFor returns true at once.
    s_->ended = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

Result<std::unique_ptr<NoticeProcess>> FakeLauncher::Start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, while states_ grows on success only. After one failed and
  // one good start, Starts() has two entries but the running notice is number 0 for At, End and
  // Expire.
  starts_.push_back(argv);
  if (fail_) return *fail_;
  states_.push_back(std::make_shared<State>());
  return std::unique_ptr<NoticeProcess>(new Notice(states_.back()));
}

void FakeLauncher::FailStarts(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::vector<std::string>> FakeLauncher::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::shared_ptr<FakeLauncher::State> FakeLauncher::At(size_t i) const {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range for a notice that was not started.
  return states_.at(i);
}

void FakeLauncher::End(size_t i) {
  auto s = At(i);
  std::lock_guard lock(s->mu);
  s->ended = true;
  s->cv.notify_all();
}

void FakeLauncher::Expire(size_t i) {
  auto s = At(i);
  std::lock_guard lock(s->mu);
  s->expired = true;
  s->cv.notify_all();
}

bool FakeLauncher::Killed(size_t i) const {
  auto s = At(i);
  std::lock_guard lock(s->mu);
  return s->killed;
}

std::chrono::nanoseconds FakeLauncher::WaitLimit(size_t i) const {
  auto s = At(i);
  std::unique_lock lock(s->mu);
  // The watcher may not have begun waiting yet.
  s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s->limit.count() != 0; });
  // After five seconds without a watcher this returns 0 rather than blocking the test for good.
  return s->limit;
}

}  // namespace hv::machine::sysinfo
