// Keeping every line within what the reader accepts: a remote `exec` may
// carry hundreds of long arguments, and a line the reader refuses would
// make the whole log unverifiable.
#include <algorithm>

#include "tools/havelo-machine/internal/audit/audit.h"
#include "base/text/text.h"

namespace hv::machine::audit {

namespace {

// Room for one text field, as written (escapes included).
constexpr size_t kFieldBudget = 4096;

size_t Encoded(std::string_view s) { return json::QuoteString(s).size(); }

// The longest prefix of `s`, cut between code points, whose JSON form fits
// in `budget` bytes.
std::string CutEncoded(std::string_view s, size_t budget) {
  size_t enc = Encoded(s);
  if (enc <= budget) return std::string(s);
  size_t n = std::min(s.size(), budget);
  for (;;) {
    std::string_view cut = text::CutBytes(s, n);
    enc = Encoded(cut);
    if (enc <= budget) return std::string(cut);
    n = std::min(cut.size() - 1, cut.size() * budget / enc);
  }
}

class Capper {
 public:
  explicit Capper(Entry& e) : e_(e) {}

  void Text(const char* name, std::string& field) {
    std::string cut = CutEncoded(field, kFieldBudget);
    if (cut.size() != field.size()) {
      field = std::move(cut);
      Note(name);
    }
  }

  void Principal() {
    bool cut = false;
    for (auto& [key, value] : e_.principal) {
      std::string c = CutEncoded(value, kFieldBudget);
      if (c.size() != value.size()) {
        value = std::move(c);
        cut = true;
      }
    }
    if (cut) Note("principal");
  }

  void Argv(size_t budget) {
    size_t used = 0;
    std::vector<std::string> kept;
    bool cut = false;
    for (const std::string& arg : e_.argv) {
      std::string c = CutEncoded(arg, kFieldBudget);
      size_t cost = Encoded(c) + 1;
      if (used + cost > budget) {
        cut = true;
        break;
      }
      cut = cut || c.size() != arg.size();
      used += cost;
      kept.push_back(std::move(c));
    }
    if (cut) {
      e_.argv = std::move(kept);
      Note("argv");
    }
  }

  void Detail(size_t budget) {
    if (e_.detail.empty()) return;
    if (json::Encode(e_.detail).size() > budget) {
      e_.detail.clear();
      Note("detail");
    }
  }

  void Drop() {
    e_.detail.erase("truncated");
    if (!e_.principal.empty()) Note("principal");
    if (!e_.argv.empty()) Note("argv");
    if (!e_.detail.empty()) Note("detail");
    e_.principal.clear();
    e_.argv.clear();
    e_.detail.clear();
  }

  // Says in the entry what was cut and how long the whole line was.
  void Finish(size_t originalBytes) {
    std::vector<json::Value> names;
    for (const std::string& n : notes_) names.push_back(json::Value::String(n));
    json::Value note = json::Value::Object();
    note.Set("fields", json::Value::Array(std::move(names)));
    note.Set("lineBytes", json::Value::Uint(originalBytes));
    e_.detail["truncated"] = std::move(note);
  }

 private:
  void Note(const std::string& name) {
    if (std::find(notes_.begin(), notes_.end(), name) == notes_.end()) notes_.push_back(name);
  }

  Entry& e_;
  std::vector<std::string> notes_;
};

}  // namespace

void CapEntry(Entry& e, size_t limit) {
  const size_t original = json::Encode(e).size();
  if (original < limit) return;  // the line feed still fits
  Capper c(e);
  c.Text("at", e.at);
  c.Text("event", e.event);
  c.Text("kind", e.kind);
  c.Text("commandId", e.commandId);
  c.Principal();
  c.Text("leaseId", e.leaseId);
  c.Text("tier", e.tier);
  c.Argv(limit / 4);
  c.Text("command", e.command);
  c.Text("path", e.path);
  c.Detail(limit / 4);
  c.Text("status", e.status);
  c.Text("code", e.code);
  c.Finish(original);
  // Only an entry with a great many principal or detail keys gets here.
  if (json::Encode(e).size() >= limit) {
    c.Drop();
    c.Finish(original);
  }
}

}  // namespace hv::machine::audit
