// The canonical text of a pairing transcript: what a generic reader and
// writer make of it, so both signers and the verifier agree on the bytes.
#include "wire/pairing/transcript.h"

#include <map>

#include "config/settings.h"

namespace hv::wire::pairing {

namespace {

Status WriteGeneric(std::string& out, const json::Value& v, const CanonicalOptions& opts) {
  switch (v.GetType()) {
    case json::Type::Null: out += "null"; return Ok();
    case json::Type::Bool: out += v.AsBool() ? "true" : "false"; return Ok();
    case json::Type::Number: out += json::FormatFloat(HV_TRY(v.AsFloat())); return Ok();
    case json::Type::String: out += json::QuoteString(v.Text(), opts.escapeHTML); return Ok();
    case json::Type::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.Items()) {
        if (!first) out += ',';
        first = false;
        HV_TRY(WriteGeneric(out, item, opts));
      }
      out += ']';
      return Ok();
    }
    case json::Type::Object: {
      // A generic object is a map: one entry per key, the last one read.
      std::map<std::string_view, const json::Value*> members;
      for (const json::Member& m : v.Members()) members[m.key] = &m.value;
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        out += json::QuoteString(key, opts.escapeHTML);
        out += ':';
        HV_TRY(WriteGeneric(out, *value, opts));
      }
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> CanonicalJSON(const json::Value& v, CanonicalOptions opts) {
  std::string out;
  HV_TRY(WriteGeneric(out, v, opts));
  return out;
}

std::string CanonicalText(const Transcript& t, CanonicalOptions opts) {
  // Every field is text or a 64-bit integer, which a float holds (rounded
  // above 2^53), so this cannot fail.
  return CanonicalJSON(json::ToValue(t), opts).value_or("");
}

std::string SignedMessage(std::string_view role, std::string_view canonical) {
  std::string message = settings::kBrowserPairingPrefix;
  message.append(role);
  message += '\n';
  message.append(canonical);
  return message;
}

}  // namespace hv::wire::pairing
