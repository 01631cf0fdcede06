// The Policy record: default, loading, validation, saving and the
// capability tests.
#include "tools/havelo-machine/internal/policy/policy.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/fmt/fmt.h"
#include "base/fs/dirs.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/protocol/protocol.h"

namespace hv::machine::policy {

namespace {

constexpr uint32_t kFileMode = 0600;
// The limit is also spelled out in the message of Validate, so the two change together.
constexpr int64_t kMaxFps = 30;
constexpr int64_t kDefaultMaxFps = 8;
constexpr size_t kMaxTierLength = 32;

bool KnownCapability(std::string_view c) {
  const auto& known = protocol::KnownCapabilities;
  return std::find(known.begin(), known.end(), c) != known.end();
}

// "^[A-Za-z]{0,32}$"
bool PlainName(std::string_view s) {
  // An empty name passes, because all_of holds for an empty range; that is how a policy without a
  // tier validates.
  if (s.size() > kMaxTierLength) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

// The lists are set to empty rather than left unset, so the file form shows [] and not null.
// Without a known home folder no file root is granted.
Policy Default(bool attended) {
  Policy p;
  p.capabilities = StringList::Empty();
  p.fileRoots = StringList::Empty();
  if (auto home = fs::HomeDir(); home && !home->empty()) p.fileRoots.push_back(*home);
  p.readOnlyRoots = StringList::Empty();
  p.denyCommands = StringList::Empty();
  p.attended = attended;
  p.maxFps = kDefaultMaxFps;
  return p;
}

// Only a missing file leads to the default. Any other failure to read, decode or validate is
// returned, so a damaged policy is not replaced by the default, which allows every capability.
Result<Policy> Load(std::string_view path) {
  auto data = fs::ReadRegularNoFollow(path, kMaxPolicyFile);
  if (!data) {
    if (fs::IsNotExist(data.error())) return Default(true);
    // A link could make a file under a granted folder the policy, which a
    // remote file write could then change.
    if (Is(data.error(), fs::ErrSymlink))
      return hv::Errorf("%w; replace the link with the file itself", data.error());
    return data.error();
  }
  // Decoding starts from a bare Policy, not from Default: a file without maxFps gets 0, no
  // ceiling, instead of 8. The FullControl flag is not a JSON field, so a file cannot set it.
  Policy p;
  if (auto st = json::DecodeInto(*data, p, json::Lenient()); !st) {
    return hv::Errorf("%s: %w", fs::Base(path), st.error());
  }
  HV_TRY(p.Validate());
  return p;
}

// Stops at the first failure, so the order of the checks decides which message the owner sees. An
// unset list is walked as an empty one.
Status Policy::Validate() const {
  for (const std::string& c : capabilities) {
    if (!KnownCapability(c)) return hv::Errorf("policy: unknown capability %q", c);
  }
  for (const StringList* roots : {&fileRoots, &readOnlyRoots}) {
    for (const std::string& r : *roots) {
      if (!fs::IsAbs(r)) return hv::Errorf("policy: root %q is not absolute", r);
    }
  }
  for (const std::string& d : denyCommands) {
    // Compiled only to learn whether it is valid; the result is dropped.
    if (auto re = CompilePattern(d); !re) return hv::Errorf("policy: deny pattern %q: %w", d, re.error());
  }
  for (const std::string& a : allowCommands) {
    if (text::TrimSpace(a).empty())
      return hv::New("policy: an empty allow pattern would allow every command");
    // The group keeps the anchor over all alternatives. Without it "adb|ls" would become "^adb|ls"
    // and also match "rm ls".
    if (auto re = CompilePattern("^(?:" + a + ")"); !re) {
      return hv::Errorf("policy: allow pattern %q: %w", a, re.error());
    }
  }
  if (maxFps < 0 || maxFps > kMaxFps) return hv::New("policy: maxFps must be 0-30");
  if (adbServerPort < 0 || adbServerPort > 65535) {
    return hv::New("policy: adbServerPort must be 1-65535 (or absent)");
  }
  if (!PlainName(tier)) return hv::Errorf("policy: tier %q is not a plain name", tier);
  // Compared without regard to case, since TierAt returns a written name as it stands and
  // "fullcontrol" could pass for an open time box.
  if (text::EqualFold(tier, kTierFullControl)) {
    return hv::New(
        "policy: tier FullControl cannot be written; FullControl is the time box "
        "fullControlSince/fullControlUntil");
  }
  return validateFullControl();
}

std::string Policy::Encode() const {
  json::WriteOptions opts;
  opts.indent = "  ";
  return json::Encode(*this, opts);
}

Status Policy::Save(std::string_view path) const {
  // Checked before the file is touched, so an invalid policy leaves the old one in place.
  HV_TRY(Validate());
  // Written whole beside the old file and renamed over it after a sync: the
  // agent refuses to start on a policy that does not load, so a torn file
  // would lock the owner out.
  return fs::WriteFileAtomic(path, Encode(), kFileMode);
}

bool Policy::RestrictsCommands() const { return !allowCommands.empty(); }

// The offer is tested first, so an empty capabilities list allows everything offered and nothing
// beyond it.
bool Policy::Allows(std::string_view capability, std::span<const std::string> offered) const {
  if (std::find(offered.begin(), offered.end(), capability) == offered.end()) return false;
  return capabilities.empty() ||
         std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

// Walks the offer, not the policy, so order and duplicates follow the offer. With capabilities
// {"screen"}, an offer of {"exec", "screen"} gives {"screen"}.
std::vector<std::string> Policy::Effective(std::span<const std::string> offered) const {
  std::vector<std::string> out;
  for (const std::string& c : offered) {
    if (Allows(c, offered)) out.push_back(c);
  }
  return out;
}

}  // namespace hv::machine::policy
