// How a failure prints and which exit status it gives.
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

// The tag, not the wording, marks the error: Main and exitFor look for it along the cause chain,
// so it still gives status 2 after being wrapped.
Error usageError(std::string msg) { return hv::New(std::move(msg)).WithPayload(UsageErrorTag{}); }

bool IsUsageError(const Error& err) { return hv::As<UsageErrorTag>(err) != nullptr; }

// A service error's own text replaces the message of err; other errors print as they are.
std::string describe(const Error& err) {
  const auto* se = hv::As<api::ServiceError>(err);
  if (se == nullptr) return err.Message();
  if (se->Status == 401) {
    return "not signed in, or this credential was revoked or expired: " + se->Message + " (havelo login)";
  }
  if (se->Status == 404 && se->Code.empty()) return "not found, or not on for this organization (" + se->Message + ")";
  std::string text = se->Text();
  // Details holds JSON text, so a literal null counts as no details.
  if (!se->Details.empty() && se->Details != "null") text += " " + se->Details;
  return text;
}

int exitFor(const Error& err) {
  // The first service, network or usage error along the chain decides.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const auto* se = e->PayloadHere<api::ServiceError>()) {
      int s = se->Status;
      if (s == 401 || s == 403) return 3;
      if (s == 404) return 4;
      if (s == 501) return 5;
      // 502 and 503 give 6, as 429 does, while 500 falls through to 1.
      if (s == 429 || s > 501) return 6;
      return 1;
    }
    if (e->PayloadHere<api::NetworkError>() != nullptr) return 7;
    if (e->PayloadHere<UsageErrorTag>() != nullptr) return 2;
  }
  return 1;
}

}  // namespace hv::cli
