// Who acts and under which lease, in the words both of our programs write
// and read: the desktop daemon and the machine agent.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/record.h"

namespace hv::wire::peer {

// Who acts for the service; kind "user" marks a person. All three texts
// are always written.
struct Principal {
  std::string kind;
  std::string id;
  std::string label;

  // kind + ":" + id.
  std::string Key() const { return kind + ":" + id; }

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

  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &CommandPrincipal::kind),
                        json::F("id", &CommandPrincipal::id, json::kOmitEmpty),
                        json::F("label", &CommandPrincipal::label));
  }
};

// The lease a request names.
struct LeaseRef {
  std::string id;
  int64_t generation = 0;
  std::string mode;  // "control" or "view"

  bool operator==(const LeaseRef&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &LeaseRef::id), json::F("generation", &LeaseRef::generation),
                        json::F("mode", &LeaseRef::mode));
  }
};

}  // namespace hv::wire::peer
