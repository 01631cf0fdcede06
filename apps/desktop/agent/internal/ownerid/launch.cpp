// The launch checks: the argument record of a process, the variables and
// switches it was started with, and on Linux the record assembled from
// /proc.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace hv::agentd::ownerid {

namespace {

// Each lets another program of the same user run its own code inside the
// application. LD_LIBRARY_PATH too: the pinned executable would load
// libraries from a folder the caller chose.
constexpr std::array<std::string_view, 6> kRefusedEnv = {
    "ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "LD_PRELOAD", "LD_AUDIT", "DYLD_INSERT_LIBRARIES", "LD_LIBRARY_PATH"};
constexpr std::array<std::string_view, 3> kRefusedSwitches = {"--inspect", "--remote-debugging-", "--js-flags"};

std::string ProcPath(pid_t pid, std::string_view entry) {
  return Sprintf("/proc/%d/%s", pid, entry);
}

// The TracerPid of /proc/<pid>/status: not 0 while a debugger is attached.
Result<bool> Traced(pid_t pid) {
  const std::string status = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "status"), 64 << 10));
  for (std::string_view rest = status; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, 10) != "TracerPid:") continue;
    return text::TrimSpace(line.substr(10)) != "0";
  }
  return hv::New("no TracerPid in " + ProcPath(pid, "status"));
}

// The argument record in the layout parseProcargs2 reads: the count, the
// executable's path, alignment, the arguments and the environment.
Result<std::string> ReadProcargs(pid_t pid) {
  std::string cmdline = HV_TRY(fs::ReadFile(ProcPath(pid, "cmdline")));
  // A process that rewrote its arguments may have dropped the last zero:
  // without it the last argument would swallow the first variable.
  if (!cmdline.empty() && cmdline.back() != '\0') cmdline.push_back('\0');
  const std::string environ = HV_TRY(fs::ReadFile(ProcPath(pid, "environ")));
  const std::string exe = HV_TRY(fs::ReadLink(ProcPath(pid, "exe")));
  uint32_t argc = 0;
  for (char ch : cmdline) argc += ch == '\0' ? 1 : 0;
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((argc >> (8 * i)) & 0xff);
  out.append(exe);
  out.append(4, '\0');
  out += cmdline;
  out += environ;
  return out;
}

}  // namespace

Result<Procargs> parseProcargs2(std::string_view b) {
  if (b.size() < 4) return hv::New("short procargs2");
  uint32_t argc = 0;
  for (int i = 0; i < 4; i++) argc |= static_cast<uint32_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  b.remove_prefix(4);
  size_t end = b.find('\0');
  if (end == std::string_view::npos || end == 0) return hv::New("no exec path in procargs2");
  Procargs out;
  out.execPath = std::string(b.substr(0, end));
  b.remove_prefix(end);
  while (!b.empty() && b.front() == '\0') b.remove_prefix(1);
  size_t index = 0;
  while (!b.empty()) {
    size_t z = b.find('\0');
    std::string_view s = b.substr(0, z);
    b = z == std::string_view::npos ? std::string_view() : b.substr(z + 1);
    if (index < argc) {
      out.args.emplace_back(s);
    } else if (!s.empty()) {
      out.env.emplace_back(s);
    }
    index++;
  }
  return out;
}

Status CheckLaunch(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  for (const std::string& entry : env) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (std::string_view refused : kRefusedEnv) {
      if (name == refused) return Errorf("%w: started with %s set", ErrNotOwner, name);
    }
  }
  for (size_t i = 1; i < args.size(); i++) {
    for (std::string_view prefix : kRefusedSwitches) {
      if (std::string_view(args[i]).substr(0, prefix.size()) == prefix) {
        return Errorf("%w: started with a debugging switch", ErrNotOwner);
      }
    }
  }
  return Ok();
}

Status Verifier::Verify(int /*connFd*/, pid_t pid) {
  if (pid <= 0) return Errorf("%w: the kernel did not report the peer process", ErrNotOwner);
  auto isTraced = Traced(pid);
  if (!isTraced) return Errorf("%w: %v", ErrNotOwner, isTraced.error());
  if (*isTraced) return Errorf("%w: the process is being traced", ErrNotOwner);
  auto record = ReadProcargs(pid);
  if (!record) return Errorf("%w: %v", ErrNotOwner, record.error());
  auto parsed = parseProcargs2(*record);
  if (!parsed) return Errorf("%w: %v", ErrNotOwner, parsed.error());
  HV_TRY(CheckLaunch(parsed->env, parsed->args));
  // The file the process runs, even when its path now names another one.
  const std::string exe = ProcPath(pid, "exe");
  fs::Fd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Errorf("%w: %v", ErrNotOwner, fs::PathErr("open", exe, errno));
  return matchExe(fd.Get());
}

}  // namespace hv::agentd::ownerid
