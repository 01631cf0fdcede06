// The stored login, credentials.json in the configuration folder.
#pragma once

#include <string>
#include <tuple>

#include "base/json/record.h"

namespace hv::cli::identity {

inline constexpr const char* kCredentialsFile = "credentials.json";

struct StoredLogin {
  // As chosen at sign-in; a trailing "/" is kept.
  std::string baseUrl;
  std::string orgId;
  std::string token;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("baseUrl", &StoredLogin::baseUrl), json::F("orgId", &StoredLogin::orgId),
                           json::F("token", &StoredLogin::token));
  }
};

}  // namespace hv::cli::identity
