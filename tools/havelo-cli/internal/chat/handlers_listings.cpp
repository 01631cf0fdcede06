// The slash commands that list what the service holds for the
// organization: vault secret names, custom data, desktop hand-offs and
// follow-ups.
#include "base/fmt/fmt.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/chat/bound.h"

namespace hv::cli::chat {
namespace {

// The short cut serves the data status and desktop hand-offs; the long one serves a database's
// description, query rows and follow-ups.
constexpr size_t kShortListing = 40;
constexpr size_t kLongListing = 60;
constexpr int64_t kQueryRows = 50;

// A listing under its heading, or the line for its failure: the feature's
// own texts for 404 and 403, explain for the rest.
struct Listing {
  // The fields are views, so the texts must outlive the Listing. The callers below pass string
  // literals.
  std::string_view what;
  std::string_view heading;
  size_t maxLines;
  std::string_view off;        // 404
  std::string_view forbidden;  // 403
};

std::string Show(const Result<json::Raw>& answer, const Listing& l) {
  if (answer) return std::string(l.heading) + "\n" + pretty(answer->bytes, l.maxLines);
  // The feature's own texts have to be tried before explain, which has general lines for 404 and
  // 403 as well.
  if (api::IsStatus(answer.error(), 404)) return std::string(l.off);
  if (api::IsStatus(answer.error(), 403)) return std::string(l.forbidden);
  return explain(answer.error(), l.what);
}

}  // namespace

Output boundHandlers::Secrets(const rt::ContextPtr& ctx) const {
  auto view = client->VaultEnv(ctx, org);
  if (!view) {
    // Only 404 has a text of its own here; a 403 goes on to explain and reads "secrets: not
    // allowed for this identity: ...".
    if (api::IsStatus(view.error(), 404)) {
      return Say("Vault in the environment is not on for this organization (vaultEnv.enabled).");
    }
    return Say(explain(view.error(), "secrets"));
  }
  std::string text =
      Sprintf("Secrets %s (%s) may run commands with (names only; values never enter this chat):",
              view->Principal.Label, view->Principal.Type);
  // This looks at single names only: sets are listed below even when there are none.
  if (view->Secrets.empty())
    text += "\n  (none: a vault manager adds names to the allow-list in Settings > Vault)";
  for (const auto& s : view->Secrets) text += "\n  " + s.Name;
  if (!view->Sets.empty()) {
    text += "\nSets:";
    // The map keeps the set names sorted.
    for (const auto& [name, set] : view->Sets) {
      text += "\n  " + name + ": ";
      for (size_t i = 0; i < set.Names.size(); ++i) text += (i == 0 ? "" : ", ") + set.Names[i];
      // An incomplete set still shows the names it did return, with this note after them.
      if (!set.Complete) text += " (not all readable here)";
    }
  }
  text += "\nRun one with: havelo run --secrets NAME -- <command>";
  return Say(std::move(text));
}

Output boundHandlers::Data(const rt::ContextPtr& ctx, std::string_view args) const {
  // The three requests below share this one result, so the failure line and the cut are written
  // once.
  Result<json::Raw> answer;
  std::string heading;
  size_t maxLines = kLongListing;
  if (args.empty()) {
    answer = client->DataStatus(ctx, org);
    heading = "Custom data:\n";
    maxLines = kShortListing;
  } else {
    // For "main   SELECT 1 " the first blank ends the name: db is "main" and the trimmed query is
    // "SELECT 1". Without a blank, substr takes all of args as the name.
    const size_t blank = args.find(' ');
    const std::string db(args.substr(0, blank));
    const std::string_view query =
        blank == std::string_view::npos ? "" : text::TrimSpace(args.substr(blank + 1));
    // A name followed by nothing but blanks is described, not queried.
    if (query.empty()) {
      answer = client->DataDescribe(ctx, org, db);
      heading = "Database " + db + ":\n";
    } else {
      // heading stays empty for a query, so the answer starts directly with the returned JSON. At
      // most kQueryRows rows are asked for, and the text is then cut to kLongListing lines.
      answer =
          client->DataQuery(ctx, api::Client::DataQueryRequest{org, db, std::string(query), {}, kQueryRows});
    }
  }
  if (!answer) return Say(explain(answer.error(), "data"));
  return Say(heading + pretty(answer->bytes, maxLines));
}

Output boundHandlers::Desktop(const rt::ContextPtr& ctx) const {
  // A 404 or 403 gets the literal text below; "desktop" is used only for the other failures,
  // through explain.
  return Say(Show(
      client->OpenHandoffs(ctx, org),
      Listing{"desktop",
              "Open desktop handoffs (the live-view link was sent by DM to the named person):", kShortListing,
              "Remote desktop handoff is not on for this organization (browserHandoff.enabled).",
              "Open handoffs are listed to an org admin signed in on the web. The live-view link itself is "
              "only ever sent by DM to the person a handoff names; no key can read it."}));
}

Output boundHandlers::Followups(const rt::ContextPtr& ctx) const {
  // Same path as Desktop, but with the long cut.
  return Say(
      Show(client->Followups(ctx, org),
           Listing{"follow-ups", "Open follow-ups:", kLongListing,
                   "Agent follow-ups are not on for this organization (agentChat.enabled).",
                   "Follow-ups are a signed-in person's view (Settings > Agent channels); this credential "
                   "cannot list them."}));
}

}  // namespace hv::cli::chat
