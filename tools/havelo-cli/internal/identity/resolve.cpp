// The four sources of an identity, tried in order.
#include <string>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/wait.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "base/text/text.h"
#include "config/settings.h"
#include "tools/havelo-cli/internal/identity/identity.h"
#include "tools/havelo-cli/internal/identity/stored.h"

namespace hv::cli::identity {
namespace {

using text::TrimSpace;

// A key file's content, trimmed; empty is an error.
Result<std::string> KeyFromFile(const rt::ContextPtr& ctx, const std::string& path) {
  auto content = ReadKeyFile(ctx, path);
  if (!content) {
    // This error already names the file and the limit, so it goes up without the prefix.
    if (Is(content.error(), ErrKeyFileTooLarge)) return content.error();
    return Errorf("reading the key file: %w", content.error());
  }
  std::string key(TrimSpace(*content));
  if (key.empty()) return Errorf("the key file %s is empty", path);
  return key;
}

// Resolve comes here only outside an instance, so InInstance keeps its default, false.
// preferredURL may be empty; the stored URL then serves, and after it the default.
Result<Identity> FromStoredLogin(const Env& env, const std::string& preferredURL) {
  std::string path = fs::Join(ConfigDir(env), kCredentialsFile);
  // The entry itself: the mode of whatever a link leads to says nothing of
  // this file, and the read below refuses the link.
  auto info = fs::Lstat(path);
  // Only a missing file means "not signed in"; another failure, such as a folder that may not be
  // searched, is reported as it is.
  if (!info)
    return fs::IsNotExist(info.error()) ? Result<Identity>(ErrNotSignedIn) : Result<Identity>(info.error());
  // Mode 0640 & 077 leaves 040 and is refused; 0600 leaves 0. Links, folders and fifos skip this
  // check and fail in the read.
  if (info->IsRegular() && (info->Perm() & 077) != 0) {
    return Errorf("%s is readable by other users (mode %o); run: chmod 600 %s", path, info->Perm() & 0777,
                  path);
  }
  // Our own file: read as a secret, never through a link or a fifo.
  auto content = fs::ReadRegularNoFollow(path, kMaxKeyFile);
  // The file may vanish after the Lstat, for instance through a logout elsewhere; that too is "not
  // signed in".
  if (!content) {
    return fs::IsNotExist(content.error()) ? Result<Identity>(ErrNotSignedIn)
                                           : Result<Identity>(content.error());
  }
  auto login = json::Decode<StoredLogin>(*content);
  if (!login || login->token.empty()) {
    return Errorf("%s is not a havelo login; run `havelo logout` then `havelo login`", path);
  }
  Identity id;
  id.BaseURL = FirstNonBlank({preferredURL, login->baseUrl, settings::kDefaultServiceURL});
  id.OrgID = FirstNonBlank({env("HAVELO_ORG_ID"), login->orgId});
  id.Token = login->token;
  id.Source = "login";
  return id;
}

}  // namespace

Result<std::string> ReadKeyFile(const rt::ContextPtr& ctx, const std::string& path) {
  auto content = fs::ReadFileOrStream(ctx, path, kMaxKeyFile);
  // The new text names the path, while the sentinel lets KeyFromFile still recognise the case with
  // Is.
  if (!content && Is(content.error(), fs::ErrTooLarge)) {
    return WithSentinel(Sprintf("the key file %s is larger than 64 KiB", path), ErrKeyFileTooLarge);
  }
  return content;
}

std::string Identity::String() const {
  return Sprintf("identity{source=%s url=%s org=%s instance=%v}", Source, BaseURL, OrgID, InInstance);
}

// Answers a copy, so callers may pass views of temporaries such as env(...), which live until the
// call's full expression ends.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string TrimAPIPath(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  // Runs once, after the slashes are gone: "x/v1/" becomes "x", "x/v1/v1" becomes "x/v1", and
  // "x//v1" keeps a slash as "x/".
  if (url.ends_with("/v1")) url.remove_suffix(3);
  return std::string(url);
}

bool InInstance(const Env& env) { return !env("HV_PERSONA_KEY_FILE").empty(); }

Result<Identity> Resolve(const Env& env, const rt::ContextPtr& ctx) {
  const std::string preferred = FirstNonBlank({env("HAVELO_URL"), env("HAVELO_BASE_URL")});
  const bool inInstance = InInstance(env);
  // The instance's variable names the API root; it is shortened for every
  // source, or requests inside an instance would go to .../v1/v1/...
  const std::string bridgeURL = TrimAPIPath(TrimSpace(env("HV_BRIDGE_API_URL")));

  // Shared by the key file and the plain key: the person's own URL and org come before the
  // instance's, and the preferred URL is not shortened.
  auto fromKey = [&](std::string token, const char* source) {
    Identity id;
    id.BaseURL = FirstNonBlank({preferred, bridgeURL, settings::kDefaultServiceURL});
    id.OrgID = FirstNonBlank({env("HAVELO_ORG_ID"), env("HV_BRIDGE_ORG_ID")});
    id.Token = std::move(token);
    id.Source = source;
    id.InInstance = inInstance;
    return id;
  };

  if (std::string file = env("HAVELO_API_KEY_FILE"); !file.empty()) {
    // HV_TRY returns the error from Resolve itself, so a bad file never falls through to the next
    // source.
    return fromKey(HV_TRY(KeyFromFile(ctx, file)), "file");
  }
  if (std::string key = FirstNonBlank({env("HAVELO_API_KEY")}); !key.empty()) return fromKey(key, "env");
  if (inInstance) {
    auto token = KeyFromFile(ctx, env("HV_PERSONA_KEY_FILE"));
    if (!token) return Errorf("Vantor instance identity: %w", token.error());
    Identity id;
    // Here the instance's own URL and org come first, and a preferred URL used in their absence
    // loses its "/v1" as well.
    id.BaseURL = TrimAPIPath(FirstNonBlank({bridgeURL, preferred, settings::kDefaultServiceURL}));
    id.OrgID = FirstNonBlank({env("HV_BRIDGE_ORG_ID"), env("HAVELO_ORG_ID")});
    id.Token = std::move(*token);
    id.Source = "instance";
    id.InInstance = true;
    return id;
  }
  return FromStoredLogin(env, preferred);
}

}  // namespace hv::cli::identity
