/*
 * Gathers what is known about this machine into one Facts value. Collect fills the parts common to
 * all systems, lets the macOS or Linux variant add its own, then appends network and USB devices
 * and caps the software list. The probe, runner and clock come from Resolve, so naming another
 * system in Platform runs that variant on any build. A source that fails leaves its part empty or
 * at its default, and the rest is still collected.
 */
#include <algorithm>

#include "base/time/time.h"
#include "base/fs/path.h"
#include "base/fs/system.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/sysinfo/internal.h"

namespace hv::machine::sysinfo {

namespace detail {

// The result holds references, either to what the caller's Platform points at or to process-wide
// defaults, so it must not outlive the objects behind those pointers. An empty system name means
// the one this build runs on.
Resolved Resolve(const Platform& p) {
  static proc::ExecRunner execRunner;
  return Resolved{
      p.system.empty() ? std::string(SystemName()) : p.system,
      p.runner != nullptr ? *p.runner : execRunner,
      p.probe != nullptr ? *p.probe : SystemProbe(),
      p.launcher != nullptr ? *p.launcher : ProcessLauncher(),
      p.clock != nullptr ? *p.clock : rt::RealClock(),
  };
}

Result<std::string> Output(proc::Runner& runner, const rt::ContextPtr& ctx,
                           rt::SteadyTime deadline, std::string program,
                           std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.deadline = deadline;
  proc::Output out = HV_TRY(runner.Run(ctx, cmd));
  // A non-zero exit drops whatever the program printed; the error carries the status text alone.
  if (out.exitCode != 0) return Error(out.status);
  return std::move(out.stdOut);
}

}  // namespace detail

namespace {

void DiskOfRoot(Facts& f, Probe& probe) {
  if (auto space = probe.StatFS("/")) f.disks.push_back(Disk{"/", space->totalBytes, space->freeBytes});
}

// ---- macOS ------------------------------------------------------------------

void AppsIn(Facts& f, Probe& probe, const std::string& folder) {
  auto names = probe.ListDir(folder);
  if (!names) return;
  constexpr std::string_view kExt = ".app";
  for (const std::string& name : *names) {
    // The size test comes first because the subtraction would wrap for names shorter than ".app".
    if (name.size() < kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) {
      continue;
    }
    // "Notes.app" is recorded as "Notes", with no version.
    f.software.push_back(Software{name.substr(0, name.size() - kExt.size()), "", "applications"});
  }
}

void DarwinFacts(Facts& f, const detail::Resolved& r) {
  f.os.name = "macOS";
  {
    // Both runs share one limit.
    auto deadline = std::chrono::steady_clock::now() + detail::kProgramLimit;
    auto [ctx, cancel] = rt::WithDeadline(rt::Background(), deadline);
    // The init-capture copies ctx because it is a structured binding, which a lambda could not
    // capture by plain name before C++20. A failed run yields "", so losing the version does not
    // stop the build number from being asked for.
    auto version = [&, ctx = ctx](const char* flag) -> std::string {
      auto out = detail::Output(r.runner, ctx, deadline, "sw_vers", {flag});
      return out ? std::string(text::TrimSpace(*out)) : "";
    };
    f.os.version = version("-productVersion");
    f.os.build = version("-buildVersion");
    cancel();
  }
  if (auto model = r.probe.SysctlString("machdep.cpu.brand_string")) f.cpu.model = *model;
  if (auto mem = r.probe.SysctlUint64("hw.memsize")) f.memoryBytes = *mem;
  if (auto release = r.probe.KernelRelease()) f.os.kernel = *release;
  f.session.type = "aqua";
  DiskOfRoot(f, r.probe);
  AppsIn(f, r.probe, "/Applications");
  // Without a home folder there is no user folder to look in (an empty
  // HOME must not turn into the current folder).
  if (std::string home = r.probe.Getenv("HOME"); !home.empty()) {
    AppsIn(f, r.probe, fs::Join(home, "Applications"));
  }
}

// ---- Linux ------------------------------------------------------------------

// The value of `key` in an os-release file, quotes and escapes removed.
std::string OSRelease(std::string_view data, std::string_view key) {
  while (!data.empty()) {
    // On a last line without a newline nl is npos: substr then takes all that is left, and data
    // becomes empty, which ends the loop.
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    line = text::TrimSpace(line);
    // The length test keeps line[key.size()] in range, and requiring '=' right there makes the
    // match exact: "NAME" matches neither "NAME_X=1" nor "PRETTY_NAME=x".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    std::string_view v = line.substr(key.size() + 1);
    // Quotes go only as a matching pair. The size test stops a lone quote from counting as both
    // ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      // A backslash is dropped and the character after it kept as it is, so a\"b becomes a"b. A
      // backslash at the very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out.push_back(v[i]);
    }
    return out;
  }
  return "";
}

// The text after "key:" on the first line of a /proc file that starts
// with key.
std::string ProcField(std::string_view data, std::string_view key) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    size_t colon = line.find(':');
    // The name is trimmed too, since /proc/cpuinfo pads it with tabs before the colon. That file
    // repeats its fields for each processor; the first one answers.
    if (colon != std::string_view::npos && text::TrimSpace(line.substr(0, colon)) == key) {
      return std::string(text::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

void LinuxFacts(Facts& f, Probe& probe) {
  auto osRelease = probe.ReadFile("/etc/os-release");
  // The second path is read only when the first cannot be; the two files are not merged.
  if (!osRelease) osRelease = probe.ReadFile("/usr/lib/os-release");
  if (osRelease) {
    f.os.name = OSRelease(*osRelease, "NAME");
    f.os.version = OSRelease(*osRelease, "VERSION_ID");
  }
  // Covers both an unreadable file and one without a NAME entry.
  if (f.os.name.empty()) f.os.name = "Linux";
  if (auto release = probe.KernelRelease()) f.os.kernel = *release;
  if (auto cpuinfo = probe.ReadFile("/proc/cpuinfo")) f.cpu.model = ProcField(*cpuinfo, "model name");
  if (auto meminfo = probe.ReadFile("/proc/meminfo")) {
    // "MemTotal:       16316412 kB"
    std::string total = ProcField(*meminfo, "MemTotal");
    uint64_t kib = 0;
    size_t i = 0;
    for (; i < total.size() && total[i] >= '0' && total[i] <= '9'; i++) {
      kib = kib * 10 + static_cast<uint64_t>(total[i] - '0');
    }
    // Digits stop at the space before "kB", so 16316412 gives 16316412 * 1024 = 16708005888 bytes.
    // Fifteen digits times 1024 stay near 10^18 and fit in 64 bits; a longer number may have
    // wrapped in the loop and is ignored, as is a missing field.
    if (i > 0 && i <= 15) f.memoryBytes = kib * 1024;
  }
  f.session.type = probe.Getenv("XDG_SESSION_TYPE");
  DiskOfRoot(f, probe);
}

}  // namespace

Facts Collect(bool locked, const Platform& platform) {
  detail::Resolved r = detail::Resolve(platform);
  Facts f;
  f.collectedAt = gotime::FormatRFC3339UTC(gotime::Time::FromTimePoint(r.clock.Now()));
  f.hostname = r.probe.Hostname();
  f.cpu.cores = r.probe.LogicalCPUs();
  f.os.arch = std::string(ArchName());
  f.session.locked = locked;
  f.session.user = r.probe.Getenv("USER");
  if (f.session.user.empty()) f.session.user = r.probe.Getenv("USERNAME");

  // Any other system name keeps just the common parts.
  if (r.system == "darwin") {
    DarwinFacts(f, r);
  } else if (r.system == "linux") {
    LinuxFacts(f, r.probe);
  }
  if (auto ifs = r.probe.Interfaces()) {
    for (NetIf& n : NetworkFrom(*ifs)) f.network.push_back(std::move(n));
  }
  if (auto usb = USB(platform)) {
    for (USBDevice& d : *usb) f.usb.push_back(std::move(d));
  }
  // Cutting from the end drops entries of the user's own Applications folder before those of
  // /Applications, which were added first.
  if (f.software.size() > kMaxSoftware) f.software.resize(kMaxSoftware);
  return f;
}

}  // namespace hv::machine::sysinfo
