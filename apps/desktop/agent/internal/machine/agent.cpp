#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::machine {

namespace {

// Tells havelo-machine that the storage key comes first on standard input.
constexpr const char* kStorageStdinEntry = "HAVELO_MACHINE_STORAGE_STDIN=1";

// {"error":{"code","message"}}, as havelo-machine prints a failure.
struct ErrorBody {
  std::string code;
  std::string message;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("code", &ErrorBody::code), json::F("message", &ErrorBody::message));
  }
};
struct ErrorDocument {
  ErrorBody error;

  static constexpr auto JsonFields() { return json::Fields(json::F("error", &ErrorDocument::error)); }
};

// The failure of a run that ended with a non-zero status.
Error ExitFailure(const std::string& cmd, const ExecOutput& out) {
  ErrorDocument doc;
  if (json::DecodeInto(text::TrimSpace(out.stdOut), doc) && !doc.error.message.empty()) {
    return Errorf("machine: %s: %s (%s)", cmd, doc.error.message, doc.error.code)
        .WithPayload(CLIError{cmd, doc.error.code, doc.error.message});
  }
  return Errorf("machine: %s exited %d: %s", cmd, out.exitCode, text::TrimSpace(out.stdErr));
}

}  // namespace

std::shared_ptr<Agent> New(std::string binary, std::string stateDir) {
  auto a = std::make_shared<Agent>();
  a->Binary = std::move(binary);
  a->StateDir = std::move(stateDir);
  a->Timeout = kDefaultTimeout;
  return a;
}

bool Agent::Present() const {
  if (Binary.empty()) return false;
  struct stat st {};
  return ::stat(Binary.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

hv::Status Agent::SetStorageKey(std::string_view key) {
  if (key.size() != kStorageKeySize) return ErrInvalidStorageKey;
  std::unique_lock lock(storageMu_);
  if (!storageKey_.empty()) {
    if (storageKey_ != key) return ErrOtherStorageKey;
    return Ok();
  }
  storageKey_.assign(key);
  return Ok();
}

Agent::StorageInput Agent::storageInput(std::string_view payload) const {
  std::shared_lock lock(storageMu_);
  if (storageKey_.empty()) return {std::string(payload), {}};
  std::string in;
  in.reserve(storageKey_.size() + payload.size());
  in.append(storageKey_).append(payload);
  return {std::move(in), {kStorageStdinEntry}};
}

hv::Status Agent::CallEnv(const rt::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                          std::string_view payload, const Decoder& decode,
                          const std::vector<std::string>& args) const {
  if (!Present()) return ErrNotInstalled;
  const std::string& cmd = args.at(0);

  rt::ContextPtr runCtx = ctx;
  rt::CancelFunc release;
  if (Timeout.count() > 0) std::tie(runCtx, release) = rt::WithTimeout(ctx, Timeout);
  struct Release {
    rt::CancelFunc& fn;
    ~Release() {
      if (fn) fn();
    }
  } releaseOnExit{release};

  StorageInput in = storageInput(payload);
  std::vector<std::string> env = extraEnv;
  env.insert(env.end(), in.env.begin(), in.env.end());

  std::vector<std::string> argv{cmd, "--state-dir", StateDir};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  argv.push_back("--json");

  ExecOutput out;
  if (Exec) {
    out = Exec(runCtx, in.stdIn, Binary, argv);
  } else {
    std::vector<std::string> full = EnvFn ? EnvFn() : std::vector<std::string>{};
    full.insert(full.end(), env.begin(), env.end());
    out = RealExecEnv(runCtx, full, in.stdIn, Binary, argv);
  }
  if (out.err) return Errorf("machine: %s: %w", cmd, *out.err);
  if (out.exitCode != 0) return ExitFailure(cmd, out);
  if (!decode) return Ok();
  if (auto st = decode(text::TrimSpace(out.stdOut)); !st) {
    return Errorf("machine: %s: unreadable output: %v", cmd, st.error());
  }
  return Ok();
}

std::vector<std::string> Agent::SupervisedArgs() const { return {"run", "--state-dir", StateDir, "--supervised"}; }

PreparedProcess Agent::RunCommand(const std::vector<std::string>& extraEnv) const {
  StorageInput in = storageInput("");
  PreparedProcess p;
  p.spec.program = Binary;
  p.spec.argv = {Binary};
  for (std::string& a : SupervisedArgs()) p.spec.argv.push_back(std::move(a));
  p.spec.inheritEnv = true;
  if (EnvFn) p.spec.env = EnvFn();
  p.spec.env.insert(p.spec.env.end(), extraEnv.begin(), extraEnv.end());
  p.spec.env.insert(p.spec.env.end(), in.env.begin(), in.env.end());
  p.spec.stdIn = in.stdIn.empty() ? proc::Stream::Null() : proc::Stream::Pipe();
  p.spec.stdOut = proc::Stream::Null();
  p.spec.stdErr = proc::Stream::Null();
  p.stdIn = std::move(in.stdIn);
  return p;
}

Result<proc::Process> StartPrepared(const PreparedProcess& p) {
  proc::Process child = HV_TRY(proc::Start(p.spec));
  if (fs::Fd& in = child.StdIn()) {
    std::string_view rest = p.stdIn;
    while (!rest.empty()) {
      ssize_t n = proc::WriteNoSigpipe(in.Get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child closed its input: what it reads is its affair
      rest.remove_prefix(static_cast<size_t>(n));
    }
    in.Close();
  }
  return child;
}

}  // namespace hv::agentd::machine
