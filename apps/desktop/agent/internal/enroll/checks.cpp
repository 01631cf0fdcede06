#include "apps/desktop/agent/internal/enroll/checks.h"

#include <algorithm>

#include "config/settings.h"

namespace hv::agentd::enroll {

namespace {

// [A-Za-z0-9_-]: the alphabet of unpadded base64url and of enrolled ids.
bool URLSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Between `min` and `max` bytes, each of them URLSafe.
bool URLSafeOfLength(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), URLSafe);
}

}  // namespace

bool EnrollSecretOK(std::string_view secret) {
  const std::string_view prefix = settings::kEnrollSecretPrefix;
  return secret.substr(0, prefix.size()) == prefix && URLSafeOfLength(secret.substr(prefix.size()), 43, 43);
}

bool DeviceKeyOK(std::string_view key) { return URLSafeOfLength(key, 43, 43); }

bool EnrolledIDOK(std::string_view id) { return URLSafeOfLength(id, 1, 128); }

bool SupportedOS(std::string_view os) { return os == "linux" || os == "windows" || os == "darwin"; }

bool SupportedArch(std::string_view arch) {
  return arch == "386" || arch == "amd64" || arch == "arm64" || arch == "arm";
}

}  // namespace hv::agentd::enroll
