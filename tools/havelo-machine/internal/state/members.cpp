// Organization members: member homes below the primary directory, the
// membership recorded in the primary's config.json, and removing one
// organization.
#include <vector>

#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/protocol/protocol.h"
#include "tools/havelo-machine/internal/state/internal.h"
#include "tools/havelo-machine/internal/state/state.h"

namespace hv::machine::state {

namespace {

// Ten organizations in all: the primary's own and nine further ones.
constexpr size_t kMaxFurtherOrganizations = 9;

Error ErrBindingMismatch() { return Error("organization binding mismatch"); }
Error ErrBindingChanged() { return Error("organization binding changed"); }

// A member's folder must be a real folder inside the primary directory: a
// symbolic link there would carry its token, marker and mode change to
// wherever the link points.
Status RequireFolderOrMissing(const std::string& path) {
  auto info = fs::Lstat(path);
  if (!info.has_value()) {
    if (fs::IsNotExist(info.error())) return Ok();
    return info.error();
  }
  if (!info->IsDir()) return fs::PathErr("mkdir", path, ENOTDIR);
  return Ok();
}

std::vector<std::string> OrgIds(const std::vector<Config>& configs, const std::vector<size_t>& which,
                                std::string_view except) {
  std::vector<std::string> ids;
  for (size_t i : which) {
    if (!except.empty() && text::EqualFold(configs[i].orgId, except)) continue;
    ids.push_back(configs[i].orgId);
  }
  return ids;
}

}  // namespace

Result<Home> Home::Member(std::string_view orgId) const {
  if (!protocol::IsUUID(orgId)) return Error("invalid organization identity");
  const std::string parent = fs::Join(dir_, "organizations");
  const std::string dir = fs::Join(parent, orgId);
  HV_TRY(RequireFolderOrMissing(parent));
  HV_TRY(RequireFolderOrMissing(dir));
  Home member = key_.empty() ? HV_TRY(Open(dir, env_)) : HV_TRY(OpenEncrypted(dir, key_, env_));
  member.sharedDir_ = dir_;
  return member;
}

Result<std::vector<Home>> Home::Members() const {
  const Config primary = HV_TRY(LoadConfig());
  if (primary.organizations.size() > kMaxFurtherOrganizations) {
    return Error("too many organizations");
  }
  // Each member must be bound to its own organization at the primary's
  // service, and must hold a token.
  auto bound = [&](std::string_view orgId) -> Result<Home> {
    Home member = HV_TRY(Member(orgId));
    const Config c = HV_TRY(member.LoadConfig());
    if (c.orgId != orgId || c.url != primary.url) return ErrBindingMismatch();
    HV_TRY(member.LoadToken());
    return member;
  };

  std::vector<Home> homes;
  if (primary.primaryMember) {
    homes.push_back(HV_TRY(bound(primary.orgId)));
  } else {
    homes.push_back(*this);
  }
  std::vector<std::string_view> seen{primary.orgId};
  for (const std::string& id : primary.organizations) {
    for (std::string_view s : seen) {
      if (text::EqualFold(s, id)) return Error("duplicate organization identity");
    }
    seen.push_back(id);
    homes.push_back(HV_TRY(bound(id)));
  }
  return homes;
}

Status Home::SaveRuntimeConfig(const Config& c) const {
  std::lock_guard<std::mutex> hold(*configMu_);
  if (!sharedDir_.empty()) return SaveConfig(c);
  const Config stored = HV_TRY(LoadConfig());
  if (stored.orgId != c.orgId) return ErrBindingChanged();
  // The agent's copy never changes the membership.
  Config next = c;
  next.primaryMember = stored.primaryMember;
  next.organizations = stored.organizations;
  return SaveConfig(next);
}

Status Home::SaveMembershipConfig(const Config& c) const {
  std::lock_guard<std::mutex> hold(*configMu_);
  Config stored = HV_TRY(LoadConfig());
  if (stored.orgId != c.orgId || stored.url != c.url) return ErrBindingChanged();
  stored.organizations = c.organizations;
  return SaveConfig(stored);
}

Status Home::ForgetOrganization(std::string_view orgId) const {
  std::lock_guard<std::mutex> hold(*configMu_);
  const Config primary = HV_TRY(LoadConfig());
  const std::vector<Home> members = HV_TRY(Members());
  std::vector<Config> configs;
  for (const Home& m : members) configs.push_back(HV_TRY(m.LoadConfig()));

  std::optional<size_t> target;
  std::vector<size_t> others;
  for (size_t i = 0; i < members.size(); i++) {
    if (!target && text::EqualFold(configs[i].orgId, orgId)) {
      target = i;
    } else {
      others.push_back(i);
    }
  }
  if (!target) return Error("organization is not enrolled");
  if (others.empty()) return Forget();

  const Home& gone = members[*target];
  if (text::EqualFold(primary.orgId, orgId)) {
    // The first other member takes over the primary role.
    Config next = configs[others.front()];
    next.primaryMember = true;
    next.organizations =
        OrgIds(configs, std::vector<size_t>(others.begin() + 1, others.end()), {});
    HV_TRY(SaveConfig(next));
    if (gone.Dir() == dir_) {
      // The primary's own pairing files; the shared device key stays.
      return RemovePairingFiles({kTokenFile, "journal.jsonl", "control.json", "revoked"}, true);
    }
    return gone.Forget();
  }
  Config next = primary;
  next.organizations = OrgIds(configs, others, primary.orgId);
  HV_TRY(SaveConfig(next));
  return gone.Forget();
}

}  // namespace hv::machine::state
