// Pieces shared by the double's source files.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/build.h"
#include "base/json/json.h"
#include "testing/fake-service/fake_service.h"

namespace hv::testing {

struct FakeService::Machine_ {
  MachineInfo info;
  // The token before the last rotation, accepted until previousUntil.
  std::string previousToken;
  int64_t previousUntil = 0;
  bool paused = false;
  LeasesMode leasesMode = LeasesMode::Absent;
  std::vector<FakeLease> leases;
  // seq -> the command's id and its JSON as delivered.
  std::map<int64_t, std::pair<std::string, std::string>> queue;
  HeartbeatAnswer heartbeat;
  int64_t rotateAfterSeconds = 0;
  std::string nextToken;  // the next rotation's token, when scripted
  // Raised by every change a waiting long poll reports at once.
  uint64_t version = 0;
  // The version the last poll answer carried: a change made between two
  // polls is answered by the next one at once, as one made during a poll.
  uint64_t answered = 0;
};

struct FakeService::Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace fake {

using Fields = std::vector<std::pair<std::string, json::Value>>;

using json::Obj;
using json::Str;
inline json::Value Int(int64_t v) { return json::Value::Int(v); }
inline json::Value Bool(bool v) { return json::Value::Bool(v); }

// {"error":{"code":...,"message":...}}
std::string ErrorBody(std::string_view code, std::string_view message);

// The text of a string member, or "" when it is missing or not a string.
std::string StringField(const json::Value& obj, std::string_view key);
// An integer member, or nothing when it is missing or not an integer.
std::optional<int64_t> IntField(const json::Value& obj, std::string_view key);

// "k=v&..." split into pairs in their order, form-decoded; nothing when a
// pair has no "=" or an escape is broken.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// A decimal integer written as this service expects: no sign but '-', no
// leading zeros, no spaces.
std::optional<int64_t> ParseDecimal(std::string_view s);

json::Value LeaseJSON(const FakeLease& lease);

}  // namespace fake
}  // namespace hv::testing
