/*
 * Takes one elevation request from an agent through a fixed series of gates and runs the operation
 * only if none of them refuses. Handle drives it: rate limit, verdict, elevator availability,
 * input hold, quiesce, administrator notice, consent, and a second verdict just before running.
 * The verdict decides whether the person is asked or a standing grant is enough, and Record and
 * Append write audit entries along the way. mu_ guards the state that requests share: the rate
 * history, the prompting flag, the pending question and the change signal.
 */
#include "apps/desktop/agent/internal/broker/broker.h"

#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "base/fmt/fmt.h"
#include "base/fs/system.h"
#include "base/text/text.h"

namespace hv::agentd::broker {
namespace {

// The durations and the rate limit stand in for config values that are zero or negative.
constexpr std::chrono::nanoseconds kPromptTimeout = std::chrono::seconds(120);
constexpr int kRatePerAgent = 5;
constexpr std::chrono::nanoseconds kRateWindow = std::chrono::minutes(10);
constexpr std::chrono::nanoseconds kRecheckEvery = std::chrono::milliseconds(100);
constexpr size_t kReasonBytes = 300;

template <class D>
D Or(D v, D def) {
  return v.count() > 0 ? v : def;
}

// Ends the input gate's hold however Handle returns.
struct HoldRelease {
  std::function<void()> release;
  ~HoldRelease() {
    if (release) release();
  }
};

// RFC 3339 with whole seconds at the local zone's offset of that instant.
std::string LocalSeconds(const gotime::Time& t) {
  // Going through whole Unix seconds drops the fraction, so the nanosecond format has none to
  // print.
  return gotime::FormatRFC3339Nano(gotime::Time::FromUnix(t.Unix()).Local());
}

}  // namespace

// The ellipsis is added after the cut, so the result can be longer than n bytes.
std::string CutWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(text::CutBytes(s, n)) + "…";
}

// clock_ is picked from cfg_ because cfg has already been moved from; this relies on cfg_ being
// declared before clock_ in the class.
Broker::Broker(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.clock != nullptr ? *cfg_.clock : rt::RealClock()) {
  if (cfg_.goos.empty()) cfg_.goos = std::string(SystemName());
  cfg_.promptTimeout = Or(cfg_.promptTimeout, kPromptTimeout);
  if (cfg_.ratePerAgent <= 0) cfg_.ratePerAgent = kRatePerAgent;
  cfg_.rateWindow = Or(cfg_.rateWindow, kRateWindow);
  cfg_.recheckEvery = Or(cfg_.recheckEvery, kRecheckEvery);
}

// The rate key comes from the lease the host state holds, not from the principal the request
// claims, so changing the claim does not open a new allowance. Requests made while no lease is
// held share one key. The claim goes only into the actor text, beside the real holder.
Broker::Texts Broker::MakeTexts(const HostState& state, const Request& req) {
  Texts t;
  if (state.lease) {
    const Principal& holder = state.lease->principal;
    t.rateKey = holder.Key();
    t.actor = Sprintf("%s (%s)", t.rateKey, holder.label);
  } else {
    t.rateKey = "(no lease)";
    t.actor = "(no lease held)";
  }
  // A request lease with id L1, generation 3 and mode rw would read "L1/g3/rw".
  std::string lease = "none";
  if (req.lease) lease = Sprintf("%s/g%d/%s", req.lease->id, req.lease->generation, req.lease->mode);
  t.actor +=
      Sprintf(" claimed:%s command:%s seq:%d lease:%s", req.principal.Key(), req.commandId, req.seq, lease);
  return t;
}

ElevateResult Broker::Handle(const rt::ContextPtr& ctx, const HostState& state, const Request& req) {
  ElevateResult res;
  res.commandId = req.commandId;
  res.consent = "none";  // until a consent is taken
  auto refuse = [&res](std::string status, std::string message) {
    res.status = std::move(status);
    res.message = std::move(message);
    return res;
  };
  const Texts t = MakeTexts(state, req);
  // Logged ahead of the rate check, so requests over the limit leave a trace too.
  Record(t, {.kind = "elevate.request",
             .op = req.op,
             .args = req.args,
             .detail = "origin=" + req.origin + " reason=" + req.reason});

  // Counted before the verdict, so a request that is then denied still uses up part of the
  // allowance.
  if (!RateOK(t.rateKey)) {
    Record(t, {.kind = "elevate.decision", .op = req.op, .result = "rate_limited"});
    return refuse("rate_limited", "too many elevation requests from this agent; try again later");
  }

  const Verdict v = Judge(state, req);
  Record(t,
         {.kind = "elevate.decision", .op = req.op, .result = DecisionText(v.decision), .detail = v.reason});
  if (v.decision == Decision::Deny) return refuse("denied", v.reason);

  if (auto [ok, why] = cfg_.elevator->Available(); !ok) return refuse("unavailable", why);

  // Declared at function scope so that the hold lasts through the question and RunOperation, and
  // ends on every early return after it.
  HoldRelease hold;
  if (cfg_.gate != nullptr) hold.release = cfg_.gate->Hold("elevation " + req.commandId);

  if (cfg_.quiesce) {
    if (Status st = cfg_.quiesce(ctx); !st) {
      std::string msg = "could not stop the programs the agent started on this computer before asking: " +
                        st.error().Message();
      Record(t, {.kind = "elevate.decision", .op = req.op, .result = "deny", .detail = msg});
      return refuse("unavailable", msg);
    }
  }

  // Applies to standing grants as well as prompts. Without a callback the request is refused
  // rather than run with no notice.
  if (v.administrator) {
    if (!cfg_.beforeAdministrator) return refuse("unavailable", "administrator notification unavailable");
    if (Status st = cfg_.beforeAdministrator(ctx, req, state); !st) {
      return refuse("unavailable", st.error().Message());
    }
  }

  if (v.decision == Decision::Prompt) {
    // Success sets prompting_, and only AskPerson clears it, so no return may come between the two
    // calls.
    if (!TryPrompting()) {
      return refuse("busy", "another elevation request is waiting for the person at this computer");
    }
    const Asked asked = AskPerson(ctx, v, req);
    Record(t, {.kind = "elevate.consent",
               .op = req.op,
               .result = asked.allowed ? "allow" : asked.consent,
               .detail = Sprintf("remember=%v", asked.remember)});
    if (!asked.allowed) {
      res.consent = asked.consent;
      return refuse("declined", "the person at this computer did not allow it");
    }
    res.consent = "prompt";
    // The answer's remember flag is not enough by itself; the operation must also allow standing
    // grants.
    if (asked.remember && v.op->standingGrantAllowed && cfg_.grants != nullptr) StoreGrant(v);
  } else {
    res.consent = "standing-grant";
  }

  // The question may have stayed open for the whole prompt timeout, so the verdict is taken again
  // on fresh host state. A refusal here still reports the consent set above.
  if (cfg_.recheck) {
    if (auto reason = JudgeAgain(cfg_.recheck(ctx), req, v)) {
      Record(t, {.kind = "elevate.decision",
                 .op = req.op,
                 .result = "deny",
                 .detail = "re-checked before running: " + *reason});
      return refuse("denied", *reason);
    }
  }
  return RunOperation(ctx, req, v, t, std::move(res));
}

// Reads the grants and the time anew on each call, so a second call sees grants that were removed
// or have expired since the first.
Verdict Broker::Judge(const HostState& state, const Request& req) const {
  const std::vector<Grant> grants = cfg_.grants != nullptr ? cfg_.grants->List() : std::vector<Grant>{};
  return Decide(cfg_.manifest, req,
                {.system = cfg_.goos, .now = clock_.Now(), .host = state, .grants = grants});
}

// Returns the reason to stop, or nothing to go on. A fall from standing grant to prompt stops the
// request because nobody was asked; a verdict that was a prompt from the start may stay one, since
// the person has answered.
std::optional<std::string> Broker::JudgeAgain(const HostState& state, const Request& req,
                                              const Verdict& first) const {
  const Verdict now = Judge(state, req);
  if (now.decision == Decision::Deny) return now.reason;
  if (first.administrator && !now.administrator) return "administrator approval was revoked";
  if (first.decision == Decision::AllowStanding && now.decision != Decision::AllowStanding) {
    return "the standing grant ended before the request ran";
  }
  // What the person approved stays approved while no test denies it.
  return std::nullopt;
}

// Sliding window over the monotonic clock, so changes to the wall time do not shift it. With 5 per
// 10 minutes and requests at minutes 0 to 4, one at minute 9 is refused, and one at minute 10
// passes because the first has aged out. Refused tries are not stored and do not lengthen the
// wait.
bool Broker::RateOK(const std::string& key) {
  const rt::SteadyTime now = clock_.Monotonic();
  const auto window = cfg_.rateWindow;
  std::lock_guard<std::mutex> lock(mu_);
  // Aged-out keys go first, so they do not count towards kMaxRateKeys.
  std::erase_if(history_,
                [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= window; });
  auto it = history_.find(key);
  if (it == history_.end()) {
    // A flood of new holders must not grow the table without end.
    if (history_.size() >= kMaxRateKeys) return false;
    it = history_.emplace(key, std::vector<rt::SteadyTime>{}).first;
  }
  std::vector<rt::SteadyTime>& times = it->second;
  std::erase_if(times, [&](rt::SteadyTime at) { return now - at >= window; });
  if (static_cast<int>(times.size()) >= cfg_.ratePerAgent) return false;
  times.push_back(now);
  return true;
}

// Test and set under one lock, so two requests cannot both start asking. The loser is turned away
// at once instead of waiting.
bool Broker::TryPrompting() {
  std::lock_guard<std::mutex> lock(mu_);
  if (prompting_) return false;
  prompting_ = true;
  return true;
}

// Call only after TryPrompting has returned true; the flag is given back here.
Broker::Asked Broker::AskPerson(const rt::ContextPtr& ctx, const Verdict& v, const Request& req) {
  const rt::SteadyTime deadline = clock_.Monotonic() + cfg_.promptTimeout;
  auto [qctx, cancel] = clock_.WithDeadline(ctx, deadline);
  Ask ask;
  ask.requestId = req.commandId;
  ask.agentId = v.principal.id;
  ask.agentName = v.principal.label;
  ask.principalKind = v.principal.kind;
  ask.opTitle = v.op->title;
  ask.summary = v.op->Summary(req.args);
  ask.risk = v.op->risk;
  ask.agentReason = CutWithEllipsis(req.reason, kReasonBytes);
  ask.code = Code4();
  ask.allowRemember = v.op->standingGrantAllowed;
  ask.timeout = cfg_.promptTimeout;
  {
    // Published before Confirm so PendingAsk can show it. The lock is not held while the person
    // decides, which leaves the other methods free to run.
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = ask;
  }
  Result<Answer> answer = cfg_.prompter->Confirm(qctx, ask);
  cancel();
  {
    // Both are cleared under one lock. Were the flag dropped first, another request could publish
    // its question and have it wiped by this reset.
    std::lock_guard<std::mutex> lock(mu_);
    pending_.reset();
    prompting_ = false;
  }
  if (!answer) {
    // The daemon's own end counts as a refusal unless the question's time
    // was up by then.
    bool late = Is(answer.error(), rt::DeadlineExceeded) || clock_.Monotonic() >= deadline;
    return {false, false, late ? "timeout" : "denied"};
  }
  if (!answer->allow) return {false, false, "denied"};
  return {true, answer->remember, "prompt"};
}

// Needs cfg_.grants to be set, which Handle checks. The times come from the wall clock, the same
// one Judge compares against.
void Broker::StoreGrant(const Verdict& v) {
  const gotime::Time now = gotime::Time::FromTimePoint(clock_.Now());
  Grant g;
  g.principal = v.principal.Key();
  g.principalLabel = v.principal.label;
  g.op = v.op->id;
  g.createdAt = now;
  g.expiresAt = now.Add(kGrantLife);
  if (!cfg_.grants->Add(g)) return;  // a refused grant is not reported; the request goes on
  // Goes straight to Append because Record would name the agent as the actor, and here it is the
  // person who acted.
  Append({.kind = "grant.add",
          .actor = "owner (consent dialog)",
          .op = g.op,
          .detail = g.principal + " until " + LocalSeconds(g.expiresAt)});
}

std::optional<Ask> Broker::PendingAsk() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

// Callers share one context until the next Nudge cancels it; to wait for a further change, call
// this again.
rt::ContextPtr Broker::Changed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!changed_) std::tie(changed_, fireChanged_) = rt::WithCancel(rt::Background());
  return changed_;
}

void Broker::Nudge() {
  rt::CancelFunc fire;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both members are emptied before firing, so a woken waiter that calls Changed gets a new
    // context, not the cancelled one.
    fire = std::exchange(fireChanged_, nullptr);
    changed_.reset();
  }
  // Fired outside the lock, since whatever the cancel wakes may call Changed, which takes mu_.
  if (fire) fire();
}

void Broker::Record(const Texts& t, Entry e) const {
  e.actor = t.actor;
  Append(std::move(e));
}

void Broker::Append(Entry e) const {
  if (cfg_.audit == nullptr) return;
  audit::Record rec;
  rec.kind = std::move(e.kind);
  rec.actor = std::move(e.actor);
  rec.op = std::move(e.op);
  rec.args = std::move(e.args);
  // The file's content would flood the log and may hold what the person
  // would not want kept; its size is enough to follow what happened.
  if (auto it = rec.args.find("contentB64"); it != rec.args.end()) {
    // Counts the encoded characters, not the decoded bytes. Only the log's copy is changed; the
    // request keeps its content for the run.
    it->second = Sprintf("(%d base64 bytes)", it->second.size());
  }
  rec.result = std::move(e.result);
  rec.detail = std::move(e.detail);
  if (e.undo) rec.undo = audit::Undo{e.undo->op, e.undo->args};
  (void)cfg_.audit->Append(std::move(rec));  // a failed append does not stop the request
}

}  // namespace hv::agentd::broker
