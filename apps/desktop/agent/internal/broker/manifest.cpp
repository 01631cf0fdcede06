#include "apps/desktop/agent/internal/broker/manifest.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/fmt/fmt.h"

namespace hv::agentd::broker {

Result<Manifest> LoadManifest() { return ParseManifest(ManifestDocument()); }

Result<Manifest> ParseManifest(std::string_view document) {
  auto decoded = json::Decode<Manifest>(document, json::Lenient());
  if (!decoded) return Errorf("broker: manifest: %w", decoded.error());
  Manifest m = std::move(*decoded);
  for (size_t i = 0; i < m.ops.size(); ++i) {
    OpSpec& op = m.ops[i];
    if (m.index_.count(op.id) != 0) return Errorf("broker: manifest: duplicate op %q", op.id);
    for (auto& [name, spec] : op.args) {
      if (spec.pattern.empty()) continue;
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const RE2>(spec.pattern, opts);
      if (!re->ok()) {
        return Errorf("broker: manifest: %s.%s pattern: %w", op.id, name, New(re->error()));
      }
      spec.compiled = std::move(re);
    }
    m.index_.emplace(op.id, i);
  }
  return m;
}

const OpSpec* Manifest::Op(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &ops[it->second];
}

bool OpSpec::Available(std::string_view system) const {
  return std::find(os.begin(), os.end(), system) != os.end();
}

Result<const OpSpec*> Manifest::Validate(std::string_view system, std::string_view id,
                                         const Args& args) const {
  const OpSpec* op = Op(id);
  if (op == nullptr) return Errorf("%q is not an allowed operation", id);
  if (!op->Available(system)) return Errorf("%s is not available on %s", id, system);
  for (const auto& [name, value] : args) {
    if (op->args.count(name) == 0) return Errorf("%s: unknown argument %q", id, name);
  }
  // std::map keeps the declared names in byte order, so the first bad one
  // is always the same whatever else is wrong.
  for (const auto& [name, spec] : op->args) {
    auto given = args.find(name);
    if (given == args.end()) {
      bool optional =
          std::find(spec.optionalOn.begin(), spec.optionalOn.end(), system) != spec.optionalOn.end();
      if (!optional) return Errorf("%s: missing argument %q", id, name);
      continue;
    }
    if (Status st = spec.Check(system, given->second); !st) {
      return Errorf("%s: argument %q %v", id, name, st.error());
    }
  }
  return op;
}

}  // namespace hv::agentd::broker
