// The words for a failed slash command, and the cut listing of a JSON
// answer.
#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "tools/havelo-cli/internal/chat/handlers.h"

namespace hv::cli::chat {

std::string explain(const Error& err, std::string_view what) {
  const std::string w(what);
  // As looks through wrapped errors, so a 403 inside "list: ..." is still worded by its status;
  // the wrapping text is dropped.
  if (const auto* se = hv::As<api::ServiceError>(err)) {
    switch (se->Status) {
      case 401: return w + ": this credential is no longer accepted (revoked or expired); /login again.";
      case 403: return w + ": not allowed for this identity: " + se->Message;
      case 404: return w + ": not found (or not on for this organization).";
      case 429: return w + ": rate limited; try again shortly.";
      case 501: return w + ": not configured on this deployment.";
      default: return w + ": " + se->Text();
    }
  }
  // Only the bare error matches here. Once wrapped, it takes the last line and gets the prefix, as
  // in "x: wrapped: ...".
  if (hv::IsExactly(err, ErrPersonaIdentity)) return err.Message();
  return w + ": " + err.Message();
}

std::string pretty(std::string_view json, size_t maxLines) {
  auto indented = json::Indent(json, "", "  ");
  // Text that does not parse as JSON is shown as it came, under the same cut.
  const std::string text = indented ? *indented : std::string(json);
  std::vector<std::string_view> lines;
  std::string more;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    // The views point into text, which must stay unchanged until out is joined.
    lines.push_back(
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // With 41 lines and a maximum of 40, left is 1 and 41 lines come out: 40 kept and the counter.
  if (lines.size() > maxLines) {
    const size_t left = lines.size() - maxLines;
    lines.resize(maxLines);
    // more is declared outside this block because the view pushed next is still read by the join
    // below.
    more = Sprintf("... (%d more lines)", left);
    lines.push_back(more);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + std::string(lines[i]);
  return out;
}

}  // namespace hv::cli::chat
