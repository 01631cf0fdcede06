// What enrolment accepts from the app and from the machine agent.
#pragma once

#include <string_view>

namespace hv::agentd::enroll {

// The enrolment-secret prefix of this build followed by exactly 43 of
// [A-Za-z0-9_-], and nothing else: a one-time enrolment secret.
bool EnrollSecretOK(std::string_view secret);
// "^[A-Za-z0-9_-]{43}$": the machine agent's public device key (32 bytes
// in unpadded base64url).
bool DeviceKeyOK(std::string_view key);
// "^[A-Za-z0-9_-]{1,128}$": a machine id or organization id in an
// enrolment answer.
bool EnrolledIDOK(std::string_view id);

// What an enrolment accepts from the machine agent's identity.
bool SupportedOS(std::string_view os);
bool SupportedArch(std::string_view arch);

}  // namespace hv::agentd::enroll
