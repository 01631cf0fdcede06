// Feeds arbitrary answers of the service to the command line's readers:
// the body of a success read into every answer record the client reads,
// and the error body and Retry-After of a failure. The first byte picks
// the status and whether a Retry-After line ends the input. A crash, a
// hang or a record that does not write back is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/api/internal.h"
#include "tools/havelo-cli/internal/api/records.h"

namespace {

using namespace hv::cli::api;

void Require(bool ok) {
  if (!ok) std::abort();
}

// Reads `body` as the client reads a success into T; what it accepts must
// encode again.
template <class T>
void ReadsAs(std::string_view body) {
  T out{};
  if (hv::json::DecodeInto(body, out)) (void)hv::json::Encode(out);
}

template <class T>
void ReadsWithLists(std::string_view body) {
  ReadsAs<T>(body);
  ReadsAs<std::vector<T>>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int statuses[] = {200, 201, 400, 401, 403, 404, 409, 429,
                                 500, 502, 503, 504, 302, 418, 599, 999};
  const int status = statuses[data[0] & 15];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  hv::http::Response resp;
  resp.status = status;
  if ((data[0] & 16) != 0) {
    const size_t nl = body.rfind('\n');
    if (nl != std::string_view::npos) {
      resp.headers.Add("Retry-After", std::string(body.substr(nl + 1)));
      body = body.substr(0, nl);
    }
  }
  resp.body = std::string(body);

  if (status >= 200 && status <= 299) {
    ReadsAs<Me>(body);
    ReadsAs<PersonaMe>(body);
    ReadsAs<PairStart>(body);
    ReadsAs<PairPoll>(body);
    ReadsAs<VaultEnvView>(body);
    ReadsWithLists<NamedValue>(body);
    ReadsWithLists<VaultSecret>(body);
    ReadsWithLists<Persona>(body);
    ReadsWithLists<Message>(body);
    ReadsWithLists<Issue>(body);
    ReadsAs<hv::json::Raw>(body);
    return 0;
  }
  ServiceError e = detail::FromAnswer(resp);
  Require(e.Status == status && e.RetryAfter.count() >= 0);
  hv::Error err = MakeError(e);
  Require(IsStatus(err, status) && Code(err) == e.Code);
  (void)err.Message();
  return 0;
}
