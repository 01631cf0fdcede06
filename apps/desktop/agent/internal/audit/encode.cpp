#include "apps/desktop/agent/internal/audit/internal.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"

namespace hv::agentd::audit::detail {

std::string EncodeHashed(Record& rec) {
  rec.hash.clear();
  std::string line = json::Encode(rec);
  rec.hash = crypto::HexEncode(crypto::Sha256(line));
  // The encoding ends with the empty hash, `"hash":""}`: put the digits
  // between its quotes rather than encode the record a second time.
  line.insert(line.size() - 2, rec.hash);
  return line;
}

std::optional<Record> DecodeLine(std::string_view line) {
  auto rec = json::Decode<Record>(line);
  // A time that does not read as RFC 3339 makes the line undecodable.
  if (!rec.has_value() || !gotime::ParseRFC3339(rec->ts).has_value()) return std::nullopt;
  return std::move(*rec);
}

}  // namespace hv::agentd::audit::detail
