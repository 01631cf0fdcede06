// Feeds arbitrary input to what the root helper reads from its caller:
// the --request value (as given, or the input base64url-encoded so the
// JSON reader sees it), the program's argument words (separated by NUL
// bytes), and a request the daemon would encode for one operation of the
// manifest with arguments taken from the input (name and value separated
// by NUL bytes). The first byte picks which and the system. A request that
// decodes must have its version, id and nonce, and encode back to itself;
// an operation the manifest passes must describe itself in plain ASCII and
// map to command lines free of NUL bytes and line breaks. A crash, a hang
// or a broken rule is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/broker/manifest.h"
#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/crypto/crypto.h"

namespace {

using namespace hv::agentd::elevated;

void Require(bool ok) {
  if (!ok) std::abort();
}

const hv::agentd::broker::Manifest& TheManifest() {
  static const auto* m = [] {
    auto loaded = hv::agentd::broker::LoadManifest();
    Require(loaded.has_value());
    return new hv::agentd::broker::Manifest(std::move(*loaded));
  }();
  return *m;
}

std::vector<std::string> SplitAtNul(std::string_view in) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      words.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

bool PlainASCII(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// What the helper would run for the request on `system`, once the
// manifest has passed it.
void CheckOperation(std::string_view system, const Request& req) {
  const Args args = req.args.value_or(Args{});
  auto op = TheManifest().Validate(system, req.op, args);
  if (!op) return;
  Require(PlainASCII((*op)->Summary(args)));
  auto lines = BuildCommands(system, req.op, args);
  if (!lines) {
    Require(lines.error().Message().starts_with("broker: no command mapping"));
    return;
  }
  for (const CommandLine& line : *lines) {
    Require(!line.empty() && !line[0].empty());
    for (const auto& word : line)
      Require(word.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos);
  }
}

void CheckRequest(std::string_view system, std::string_view text) {
  auto req = DecodeRequest(text);
  if (!req) {
    Require(req.error().Message().starts_with("elevated: "));
    return;
  }
  Require(req->v == 1 && !req->requestId.empty() && req->nonce.size() == 32);
  hv::agentd::broker::HelperRequest helper{.v = req->v,
                                           .requestId = req->requestId,
                                           .op = req->op,
                                           .args = req->args.value_or(Args{}),
                                           .nonce = req->nonce};
  auto encoded = EncodeRequest(helper);
  if (encoded) {
    auto back = DecodeRequest(*encoded);
    Require(back.has_value() && back->requestId == req->requestId && back->op == req->op &&
            back->nonce == req->nonce && back->args.value_or(Args{}) == helper.args);
  } else {
    Require(encoded.error().Message().starts_with("elevated: request too large"));
  }
  CheckOperation(system, *req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string_view systems[] = {"linux", "darwin", "windows", "linux"};
  const std::string_view system = systems[(data[0] >> 2) & 3];
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] & 3) {
    case 0: CheckRequest(system, in); break;
    case 1: CheckRequest(system, hv::crypto::Base64Encode(in, hv::crypto::Base64::RawURL)); break;
    case 2: {
      auto args = ParseArgs(system, SplitAtNul(in));
      if (args && !args->resultPipe.empty()) Require(system == "windows");
      break;
    }
    default: {
      const auto& ops = TheManifest().ops;
      hv::agentd::broker::HelperRequest helper{.v = 1,
                                               .requestId = "cmd-1",
                                               .op = ops[data[1] % ops.size()].id,
                                               .args = {},
                                               .nonce = "0123456789abcdef0123456789abcdef"};
      const std::vector<std::string> words = SplitAtNul(in);
      for (size_t i = 0; i + 1 < words.size(); i += 2) helper.args[words[i]] = words[i + 1];
      auto encoded = EncodeRequest(helper);
      if (encoded) CheckRequest(system, *encoded);
      break;
    }
  }
  return 0;
}
