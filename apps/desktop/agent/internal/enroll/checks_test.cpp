#include "apps/desktop/agent/internal/enroll/checks.h"

#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"

namespace hv::agentd::enroll {
namespace {

TEST(Checks, EnrolmentSecret) {
  const std::string code = settings::kPairingCodePrefix;
  const std::string secret = settings::kEnrollSecretPrefix;
  const std::pair<std::string, bool> secrets[] = {
      {secret + std::string(43, 'a'), true},
      {secret + std::string(42, 'a') + "-", true},
      {secret + std::string(42, 'a'), false},
      {secret + std::string(44, 'a'), false},
      {secret + std::string(42, 'a') + "/", false},
      {code + std::string(43, 'a'), false},
      {secret + std::string(42, 'a') + "\n", false},
      {" " + secret + std::string(43, 'a'), false},
      {std::string(secret.size(), 'a') + std::string(43, 'a'), false},
  };
  for (const auto& [in, want] : secrets) EXPECT_EQ(EnrollSecretOK(in), want) << in;
}

TEST(Checks, WhatTheAgentAnswers) {
  using Check = bool (*)(std::string_view);
  struct Row {
    const char* what;
    Check ok;
    std::string in;
    bool want;
  };
  const std::string key(43, 'K');
  const Row rows[] = {
      {"device key", DeviceKeyOK, key, true},
      {"device key", DeviceKeyOK, std::string(42, 'K'), false},
      {"device key", DeviceKeyOK, key + "K", false},
      {"device key", DeviceKeyOK, std::string(42, 'K') + "+", false},
      {"device key", DeviceKeyOK, std::string(42, 'K') + "/", false},
      {"device key", DeviceKeyOK, std::string(42, 'K') + "\n", false},
      {"device key", DeviceKeyOK, std::string(41, 'K') + "\xc3\xa9",
       false},  // 43 bytes, one letter not ASCII
      {"enrolled id", EnrolledIDOK, "m_1-A", true},
      {"enrolled id", EnrolledIDOK, std::string(128, 'a'), true},
      {"enrolled id", EnrolledIDOK, std::string(129, 'a'), false},
      {"enrolled id", EnrolledIDOK, "", false},
      {"enrolled id", EnrolledIDOK, "m.1", false},
      {"os", SupportedOS, "darwin", true},
      {"os", SupportedOS, "freebsd", false},
      {"arch", SupportedArch, "386", true},
      {"arch", SupportedArch, "x86_64", false},
  };
  for (const Row& r : rows) EXPECT_EQ(r.ok(r.in), r.want) << r.what << ": " << r.in;
}

}  // namespace
}  // namespace hv::agentd::enroll
