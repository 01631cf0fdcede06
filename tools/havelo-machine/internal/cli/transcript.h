// The browser pairing transcript as this computer's signer writes it: the
// shared record with its canonical text in the signer's form.
#pragma once

#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "wire/pairing/transcript.h"

namespace hv::machine::cli {

using Transcript = wire::pairing::Transcript;
using wire::pairing::kDesktopRole;
using wire::pairing::kTranscriptKeys;
using wire::pairing::SignedMessage;

// `v` as a generic value writes it, in the signer's form (<, > and &
// escaped); an error for a number no 64-bit float holds.
Result<std::string> CanonicalJSON(const json::Value& v);

// The canonical text of a transcript in the signer's form.
std::string CanonicalText(const Transcript& t);

}  // namespace hv::machine::cli
