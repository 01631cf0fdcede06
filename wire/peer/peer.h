// Who acts and under which lease, in the words both of our programs write
// and read: the desktop daemon and the machine agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/record.h"

namespace hv::wire::peer {

// The part a principal plays, told by its kind. Kinds are an open set
// written and read as text; the roles the programs act on are these.
enum class PrincipalRole : uint8_t { Other, Person };

// The kind of each role but Other.
inline constexpr std::pair<PrincipalRole, std::string_view> kRoleKinds[] = {{PrincipalRole::Person, "user"}};

// The role of `kind` (exact, no case folding); Other for a kind not listed.
constexpr PrincipalRole RoleOf(std::string_view kind) {
  for (const auto& [role, text] : kRoleKinds) {
    if (text == kind) return role;
  }
  return PrincipalRole::Other;
}

// The kind of `role`; empty for Other.
constexpr std::string_view KindOf(PrincipalRole role) {
  for (const auto& [r, text] : kRoleKinds) {
    if (r == role) return text;
  }
  return {};
}

// Who acts for the service, in the role its kind tells. All three texts
// are always written.
struct Principal {
  std::string kind;
  std::string id;
  std::string label;

  // kind + ":" + id.
  std::string Key() const { return kind + ":" + id; }
  PrincipalRole Role() const { return RoleOf(kind); }

  bool operator==(const Principal&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &Principal::kind), json::F("id", &Principal::id),
                        json::F("label", &Principal::label));
  }
};

// The principal of a command as the service wrote it, passed on as is:
// `id` is left out when empty.
struct CommandPrincipal {
  std::string kind;
  std::string id;
  std::string label;

  PrincipalRole Role() const { return RoleOf(kind); }

  bool operator==(const CommandPrincipal&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &CommandPrincipal::kind),
                        json::F("id", &CommandPrincipal::id, json::kOmitEmpty),
                        json::F("label", &CommandPrincipal::label));
  }
};

// What a lease lets its holder do, read once from its text. A text that
// names no mode here is Other and is kept as written, so a program that
// reads it writes it on unchanged.
class LeaseMode {
 public:
  enum Known : uint8_t { Other, Control, View };

  // Other, with the empty text.
  LeaseMode() = default;
  LeaseMode(Known known) : known_(known) {}  // NOLINT: a known mode converts
  // The mode `text` names exactly (no case folding), else Other with `text`.
  LeaseMode(std::string_view text);                                   // NOLINT: the wire's text converts
  LeaseMode(const char* text) : LeaseMode(std::string_view(text)) {}  // NOLINT

  Known known() const { return known_; }
  // The mode's text: the table's for a known mode, as written for Other.
  std::string_view Text() const;
  // The text, for formatting.
  std::string String() const { return std::string(Text()); }

  bool operator==(Known k) const { return known_ == k; }
  bool operator==(const LeaseMode&) const = default;
  // Modes are compared as modes, never as text.
  bool operator==(const char*) const = delete;

 private:
  Known known_ = Other;
  std::string other_;  // the text of Other
};

// The text of each mode but Other.
inline constexpr std::pair<LeaseMode::Known, std::string_view> kLeaseModes[] = {
    {LeaseMode::Control, "control"},
    {LeaseMode::View, "view"},
};

inline LeaseMode::LeaseMode(std::string_view text) {
  for (const auto& [known, name] : kLeaseModes) {
    if (name == text) {
      known_ = known;
      return;
    }
  }
  other_ = std::string(text);
}

inline std::string_view LeaseMode::Text() const {
  for (const auto& [known, name] : kLeaseModes) {
    if (known == known_) return name;
  }
  return other_;
}

// The forms in which our programs write a lease. Each writes "id",
// "generation" and "mode" first, in that order; then:
enum class LeaseForm : uint8_t {
  // nothing more: the lease an elevation request names;
  Ref,
  // "expiresAt" when above 0: a command's lease and the poll's set of leases;
  Command,
  // "expiresAt", then "principal", the command's ("id" left out when empty)
  // or null without one: the lease control.check asks about;
  Check,
  // "principal" (every key, empty texts when unknown), "since", and
  // "expiresAt" when above 0: the agent's current lease in its status;
  Current,
  // "principal", "expiresAt": that lease as the desktop daemon reads it.
  Held,
};

// A member of a form that does not carry it.
struct Absent {
  bool operator==(const Absent&) const = default;
};

// The principal a form carries.
template <LeaseForm F>
using LeasePrincipal = std::conditional_t<
    F == LeaseForm::Check, std::optional<CommandPrincipal>,
    std::conditional_t<F == LeaseForm::Current || F == LeaseForm::Held, Principal, Absent>>;

// A controller's lease on the machine, in one of its forms.
template <LeaseForm Form>
struct Lease {
  std::string id;
  int64_t generation = 0;
  LeaseMode mode;
  // Unix milliseconds; 0 when none. Not in Ref.
  std::conditional_t<Form == LeaseForm::Ref, Absent, int64_t> expiresAt{};
  LeasePrincipal<Form> principal;
  // Current only: when the latest command under the lease was admitted
  // (RFC 3339, UTC, whole seconds).
  std::conditional_t<Form == LeaseForm::Current, std::string, Absent> since;

  // The same lease in form `To`: what both forms carry is copied (a
  // holder of Check that is null becomes an empty one), the rest is left
  // empty.
  template <LeaseForm To>
  Lease<To> As() const {
    Lease<To> out;
    out.id = id;
    out.generation = generation;
    out.mode = mode;
    if constexpr (Form != LeaseForm::Ref && To != LeaseForm::Ref) out.expiresAt = expiresAt;
    using From = LeasePrincipal<Form>;
    using Into = LeasePrincipal<To>;
    if constexpr (std::is_same_v<From, Into>) {
      out.principal = principal;
    } else if constexpr (std::is_same_v<From, std::optional<CommandPrincipal>> &&
                         std::is_same_v<Into, Principal>) {
      if (principal) out.principal = Principal{principal->kind, principal->id, principal->label};
    } else {
      static_assert(std::is_same_v<From, Absent> || std::is_same_v<Into, Absent>,
                    "no such holder conversion");
    }
    if constexpr (Form == To) out.since = since;
    return out;
  }

  bool operator==(const Lease&) const = default;
  static constexpr auto JsonFields() {
    using L = Lease;
    if constexpr (Form == LeaseForm::Ref) {
      return json::Fields(json::F("id", &L::id), json::F("generation", &L::generation),
                          json::F("mode", &L::mode));
    } else if constexpr (Form == LeaseForm::Command) {
      return json::Fields(json::F("id", &L::id), json::F("generation", &L::generation),
                          json::F("mode", &L::mode), json::F("expiresAt", &L::expiresAt, json::kOmitEmpty));
    } else if constexpr (Form == LeaseForm::Check) {
      return json::Fields(json::F("id", &L::id), json::F("generation", &L::generation),
                          json::F("mode", &L::mode), json::F("expiresAt", &L::expiresAt),
                          json::F("principal", &L::principal));
    } else if constexpr (Form == LeaseForm::Current) {
      return json::Fields(json::F("id", &L::id), json::F("generation", &L::generation),
                          json::F("mode", &L::mode), json::F("principal", &L::principal),
                          json::F("since", &L::since), json::F("expiresAt", &L::expiresAt, json::kOmitEmpty));
    } else {
      return json::Fields(json::F("id", &L::id), json::F("generation", &L::generation),
                          json::F("mode", &L::mode), json::F("principal", &L::principal),
                          json::F("expiresAt", &L::expiresAt));
    }
  }
};

// The lease a request names.
using LeaseRef = Lease<LeaseForm::Ref>;

}  // namespace hv::wire::peer

namespace hv::json {

// A lease's mode is its text.
template <>
struct Codec<wire::peer::LeaseMode> {
  static std::string_view Name() { return "string"; }
  static Status Read(const Value& v, wire::peer::LeaseMode& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsString()) return TypeError(ctx, v, Name());
    out = wire::peer::LeaseMode(v.Text());
    return Ok();
  }
  static Value ToValue(const wire::peer::LeaseMode& m) { return Value::String(std::string(m.Text())); }
  static bool Empty(const wire::peer::LeaseMode& m) { return m.Text().empty(); }
};

}  // namespace hv::json
