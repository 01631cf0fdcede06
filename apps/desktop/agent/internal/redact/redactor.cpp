#include <algorithm>
#include <mutex>

#include "apps/desktop/agent/internal/redact/internal.h"
#include "apps/desktop/agent/internal/redact/redact.h"

namespace hv::agentd::redact {

namespace {

constexpr size_t kMinSecret = 8;

// Every non-overlapping occurrence of `value`, left to right.
void ReplaceAll(std::string& text, std::string_view value) {
  size_t pos = text.find(value);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(value, from)) {
    out.append(text, from, pos - from);
    out += kMarker;
    from = pos + value.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

void Redactor::Add(std::string_view secret) {
  if (secret.size() < kMinSecret) return;
  std::unique_lock lock(mu_);
  if (std::find(known_.begin(), known_.end(), secret) != known_.end()) return;
  known_.emplace_back(secret);
  std::stable_sort(known_.begin(), known_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::String(std::string_view text) const { return redact::String(this, text); }

std::string String(const Redactor* redactor, std::string_view text) {
  std::string out(text);
  if (redactor != nullptr) {
    std::shared_lock lock(redactor->mu_);
    for (const std::string& value : redactor->known_) ReplaceAll(out, value);
  }
  detail::ApplyPatterns(out);
  return out;
}

}  // namespace hv::agentd::redact
