// The daemon's files: audit.tail, diag.export, storage.unlock and
// consent.configure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kAuditTail = "audit.tail";
inline constexpr std::string_view kDiagExport = "diag.export";
inline constexpr std::string_view kStorageUnlock = "storage.unlock";
inline constexpr std::string_view kConsentConfigure = "consent.configure";

struct AuditTailParams {
  int64_t n = 0;

  static constexpr auto JsonFields() { return json::Fields(json::F("n", &AuditTailParams::n)); }
};

struct DiagExportParams {
  std::string path;

  static constexpr auto JsonFields() { return json::Fields(json::F("path", &DiagExportParams::path)); }
};

// diag.export's answer: where the file was written.
struct DiagExportAnswer {
  std::string path;

  static constexpr auto JsonFields() { return json::Fields(json::F("path", &DiagExportAnswer::path)); }
};

struct StorageUnlockParams {
  std::string key;

  static constexpr auto JsonFields() { return json::Fields(json::F("key", &StorageUnlockParams::key)); }
};

struct StorageUnlockAnswer {
  bool unlocked = true;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("unlocked", &StorageUnlockAnswer::unlocked));
  }
};

struct ConsentConfigureParams {
  std::string path;

  static constexpr auto JsonFields() { return json::Fields(json::F("path", &ConsentConfigureParams::path)); }
};

}  // namespace hv::wire::agentd
