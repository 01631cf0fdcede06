// This computer signs the canonical text in the signer's form.
#include "tools/havelo-machine/internal/cli/transcript.h"

namespace hv::machine::cli {

Result<std::string> CanonicalJSON(const json::Value& v) {
  return wire::pairing::CanonicalJSON(v, wire::pairing::kSignerForm);
}

std::string CanonicalText(const Transcript& t) {
  return wire::pairing::CanonicalText(t, wire::pairing::kSignerForm);
}

}  // namespace hv::machine::cli
