/*
 * Answers commands from scripted rules and logs each call. On, Once and OnCall all store a Rule
 * through Add, the first two wrapping their fixed answer in a handler, so Run treats every matched
 * rule alike. One mutex guards the rules, the default answer and the log. Rules are never removed;
 * a spent one-shot is only marked as used.
 */
#include "base/proc/fake_runner.h"

#include <algorithm>

namespace hv::proc {
namespace {

bool Matches(const std::string& program, const std::vector<std::string>& prefix,
             const Command& cmd) {
  // The size check must come first: std::equal reads as many arguments as the prefix has, so the
  // prefix {a, b} against {a} would run past the end.
  if (program != cmd.program || prefix.size() > cmd.args.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), cmd.args.begin());
}

}  // namespace

FakeRunner& FakeRunner::Add(std::string program, std::vector<std::string> argsPrefix,
                            Handler handler, bool once) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(program), std::move(argsPrefix), std::move(handler), once});
  return *this;
}

FakeRunner& FakeRunner::On(std::string program, std::vector<std::string> argsPrefix,
                           Result<Output> answer) {
  return Add(std::move(program), std::move(argsPrefix),
             [answer = std::move(answer)](const Command&) { return answer; }, false);
}

FakeRunner& FakeRunner::Once(std::string program, std::vector<std::string> argsPrefix,
                             Result<Output> answer) {
  return Add(std::move(program), std::move(argsPrefix),
             [answer = std::move(answer)](const Command&) { return answer; }, true);
}

FakeRunner& FakeRunner::OnCall(std::string program, std::vector<std::string> argsPrefix,
                               Handler handler) {
  return Add(std::move(program), std::move(argsPrefix), std::move(handler), false);
}

FakeRunner& FakeRunner::Default(Result<Output> answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
  return *this;
}

Output FakeRunner::Ok(std::string stdOut) {
  Output out = Exit(0);
  out.stdOut = std::move(stdOut);
  return out;
}

Output FakeRunner::Exit(int code, std::string stdErr) {
  Output out;
  out.exitCode = code;
  out.stdErr = std::move(stdErr);
  out.status = "exit status " + std::to_string(code);
  return out;
}

Result<Output> FakeRunner::Run(const rt::ContextPtr& ctx, const Command& cmd) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    // A null context counts as one that never ends.
    if (ctx && ctx->Done()) return ctx->Err().error();
    // One-shot answers first, in the order given, so a script can say
    // "fail once, then succeed" over a standing answer.
    Rule* hit = nullptr;
    for (Rule& r : rules_) {
      if (r.once && !r.used && Matches(r.program, r.argsPrefix, cmd)) {
        hit = &r;
        break;
      }
    }
    // Among standing answers the longest prefix wins; on a tie the later
    // one, so a test can override what its fixture set up.
    for (Rule& r : rules_) {
      // A one-shot hit is final, however long a standing rule's prefix is.
      if (hit != nullptr && hit->once) break;
      if (r.once || !Matches(r.program, r.argsPrefix, cmd)) continue;
      // With standing prefixes {}, {a} and {a} in that order, a call with arguments a b takes each
      // in turn and ends on the third, because >= lets an equal length replace the hit.
      if (hit == nullptr || r.argsPrefix.size() >= hit->argsPrefix.size()) hit = &r;
    }
    if (hit == nullptr) return default_;
    hit->used = true;
    // Copied while locked: hit points into rules_, and an Add from another thread or from the
    // handler itself may move its elements.
    handler = hit->handler;
  }
  // Outside the lock: a handler may look at Calls().
  return handler(cmd);
}

// Returns a copy, so the caller can go through it while further calls are recorded.
std::vector<Command> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Command> FakeRunner::CallsTo(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<Command> out;
  for (const Command& c : calls_) {
    if (c.program == program) out.push_back(c);
  }
  return out;
}

void FakeRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace hv::proc
