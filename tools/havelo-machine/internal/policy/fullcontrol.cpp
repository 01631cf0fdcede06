// The FullControl time box and the tier names. The box has no state of its
// own beyond its two fields: every reading recomputes it from the clock, so
// an expired box, or a clock set back before its start, turns it off.
#include <string>

#include "base/fmt/fmt.h"
#include "base/fs/dirs.h"
#include "base/rt/clock.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {

namespace {

// How far the clock may read before the box's start and still count.
constexpr std::chrono::minutes kEarlyStart{2};
// Applies when a box is opened. fullControlWindow asks only that the end lies after the start, so
// a shorter box already in the fields still reads as valid.
constexpr std::chrono::minutes kMinFullControl{1};

gotime::Time NowOf(const rt::Clock& clock) { return gotime::Time::FromTimePoint(clock.Now()); }

}  // namespace

gotime::Time ClockFloor() { return gotime::Time::Date(2025, 1, 1, 0, 0, 0); }

// Callers handle the case of both fields being empty first; here a missing field is an error.
Result<std::pair<gotime::Time, gotime::Time>> Policy::fullControlWindow() const {
  if (fullControlSince.empty() || fullControlUntil.empty()) {
    return hv::New("policy: fullControlSince and fullControlUntil go together");
  }
  auto since = gotime::ParseRFC3339(fullControlSince);
  if (!since) return hv::Errorf("policy: fullControlSince: %w", since.error());
  auto until = gotime::ParseRFC3339(fullControlUntil);
  if (!until) return hv::Errorf("policy: fullControlUntil: %w", until.error());
  if (!until->After(*since)) return hv::New("policy: fullControlUntil must be after fullControlSince");
  // A box of exactly the maximum length is accepted.
  if (until->Sub(*since) > kMaxFullControl) {
    return hv::Errorf("policy: a FullControl time box is at most %s", std::chrono::nanoseconds(kMaxFullControl));
  }
  return std::make_pair(*since, *until);
}

Status Policy::validateFullControl() const {
  if (fullControlSince.empty() && fullControlUntil.empty()) return Ok();
  HV_TRY(fullControlWindow());
  return Ok();
}

// Never fails: a box that cannot be used comes back as configured but not active, with the reason.
// With both fields empty the state stays at its defaults.
FullControlState Policy::FullControlAt(const gotime::Time& now) const {
  FullControlState st;
  if (fullControlSince.empty() && fullControlUntil.empty()) return st;
  st.Configured = true;
  auto window = fullControlWindow();
  if (!window) {
    st.Reason = "invalid: " + window.error().Message();
    return st;
  }
  st.Since = window->first;
  st.Until = window->second;
  const gotime::Time floor = ClockFloor();
  // Tested before the box's start, since a clock this far back would usually be before the start
  // too and would get the less precise reason.
  if (now.Before(floor)) {
    const auto d = floor.Civil();
    st.Reason = hv::Sprintf("the machine clock is unusable (before %04d-%02d-%02d)", d.year, d.month, d.day);
  } else if (now.Before(st.Since.Add(-std::chrono::nanoseconds(kEarlyStart)))) {
    st.Reason = "the machine clock is earlier than the moment FullControl was opened (the clock moved back)";
  } else if (!now.Before(st.Until)) {
    // The end is exclusive: at the very moment of Until the box has expired.
    st.Reason = "expired";
  } else if (st.Until.Sub(now) > kMaxFullControl) {
    st.Reason = hv::Sprintf("the time box is longer than %s", std::chrono::nanoseconds(kMaxFullControl));
  } else {
    st.Active = true;
  }
  return st;
}

// Works on a copy and leaves this policy unchanged, so the result holds only for the given moment
// and has to be made again for a later one.
Policy Policy::At(const gotime::Time& now) const {
  Policy p = *this;
  // Cleared first, so that a copy of a policy already lifted does not stay lifted after the box
  // has ended.
  p.fullControl_ = false;
  if (!FullControlAt(now).Active) return p;
  p.fullControl_ = true;
  p.capabilities = StringList();
  p.denyCommands = StringList();
  p.allowCommands.clear();
  p.auditLog = true;
  p.fileRoots = StringList(fileRoots.Items());
  // If no home folder is found, the roots simply stay as they are.
  if (auto home = fs::HomeDir(); home && !home->empty()) p.fileRoots.push_back(*home);
  return p;
}

// An active box comes first, then a named tier. Without either, a policy with an allow list counts
// as Default and one without as Standard.
std::string Policy::TierAt(const gotime::Time& now) const {
  if (FullControlAt(now).Active) return std::string(kTierFullControl);
  if (!tier.empty()) return tier;
  if (!allowCommands.empty()) return std::string(kTierDefault);
  return std::string(kTierStandard);
}

Status Policy::OpenFullControl(const gotime::Time& now, std::chrono::nanoseconds d) {
  // Zero asks for the default length; a negative length falls below the minimum and is refused.
  if (d.count() == 0) d = kDefaultFullControl;
  if (d < kMinFullControl || d > kMaxFullControl) {
    return hv::Errorf("policy: a FullControl time box is between 1 minute and %s",
                      std::chrono::nanoseconds(kMaxFullControl));
  }
  if (now.Before(ClockFloor())) {
    return hv::New("policy: this machine's clock is unusable; FullControl cannot be time-boxed");
  }
  // Drops the fraction of a second: opened at 10:00:00.7 for one hour, the box runs from 10:00:00
  // to 11:00:00.
  const gotime::Time since = gotime::Time::FromUnix(now.Unix());
  fullControlSince = gotime::FormatRFC3339UTC(since);
  fullControlUntil = gotime::FormatRFC3339UTC(since.Add(d));
  // Parses the written text back, so the fields pass the same checks as ones that were loaded.
  return validateFullControl();
}

// Both fields go together, because a single one left over would make the policy invalid.
void Policy::CloseFullControl() {
  fullControlSince.clear();
  fullControlUntil.clear();
}

FullControlState Policy::FullControlAt(const rt::Clock& clock) const { return FullControlAt(NowOf(clock)); }
Policy Policy::At(const rt::Clock& clock) const { return At(NowOf(clock)); }
std::string Policy::TierAt(const rt::Clock& clock) const { return TierAt(NowOf(clock)); }
Status Policy::OpenFullControl(const rt::Clock& clock, std::chrono::nanoseconds d) {
  return OpenFullControl(NowOf(clock), d);
}

}  // namespace hv::machine::policy
