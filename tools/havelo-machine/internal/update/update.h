// Self-update of the machine agent: ordering version texts, the release
// keys built into the program, the release signature over an offered
// executable, and its installation in place of the running one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/system.h"
#include "base/rt/context.h"

namespace hv::http {
class Client;
}  // namespace hv::http

namespace hv::machine::update {

// The largest executable an update may bring.
inline constexpr int64_t kMaxSize = int64_t{200} << 20;

// -1, 0 or 1 as a is older than, as new as or newer than b. Each text is
// trimmed, loses one leading "v" and is cut at the first "-" into dotted
// decimal fields (a field that is not a number counts as 0, a missing one
// as 0) and a pre-release part; with equal fields, no pre-release part is
// newer than any, and two are compared byte by byte.
int Compare(std::string_view a, std::string_view b);

// The Ed25519 public keys (32 bytes each) of a comma-separated list of
// unpadded base64url entries; entries that are empty or do not decode to
// 32 bytes are skipped.
std::vector<std::string> Keys(std::string_view list);
// The release keys this program was built with.
std::vector<std::string> Keys();

// What the service offers.
struct Offer {
  std::string version;
  std::string url;
  std::string sha256;  // hexadecimal, either case
  int64_t size = 0;
  std::string signature;  // unpadded base64url
};

// Fails unless one of `keys`, tried in order, verifies the signature over
// the offer's signed text for os/arch (the URL is not signed).
Status VerifySignature(const std::vector<std::string>& keys, std::string_view os, std::string_view arch,
                       const Offer& offer);

struct ApplyRequest {
  std::string running;     // the running version
  std::string executable;  // the file to replace, links resolved
  Offer offer;
  std::vector<std::string> keys = Keys();
  // The platform named in the signed text.
  std::string os{SystemName()};
  std::string arch{ArchName()};
};

// A finished installation.
struct Installed {
  std::string from;    // the running version
  std::string to;      // the installed version
  std::string path;    // the executable that was replaced
  std::string backup;  // where the previous executable was kept
};

// Checks the offer (newer, signed, size, https or loopback http), downloads
// it through `client` beside the executable, checks its size and digest and
// installs it, keeping the previous executable under path + ".old". The
// path never holds a partial file: the new one is synced and renamed over
// it in one step. After a failure the executable is unchanged and the
// download is gone.
Result<Installed> Apply(const rt::ContextPtr& ctx, const http::Client& client, const ApplyRequest& req);

}  // namespace hv::machine::update
