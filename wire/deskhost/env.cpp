/*
 * Turns environment variables into the desktop host client and a directory list; both functions
 * read the token file variable, trimmed of surrounding whitespace.
 */
#include <string_view>

#include "base/fs/path.h"
#include "base/text/text.h"
#include "wire/deskhost/deskhost.h"

namespace hv::wire::deskhost {

namespace {

std::string TrimmedVar(const fs::Environment& env, const char* name) {
  return std::string(text::TrimSpace(env.getenv(name)));
}

}  // namespace

std::unique_ptr<Client> FromEnv(const fs::Environment& env) {
  std::string socket = TrimmedVar(env, kSocketEnv);
  std::string tokenFile = TrimmedVar(env, kTokenFileEnv);
  // Both values are needed: if either is blank the result is null, not an error.
  if (socket.empty() || tokenFile.empty()) return nullptr;
  return std::make_unique<Client>(std::move(socket), std::move(tokenFile));
}

std::vector<std::string> PrivateDirs(const fs::Environment& env) {
  std::vector<std::string> dirs;
  std::string list = env.getenv(kPrivateDirsEnv);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view entry = text::TrimSpace(rest.substr(0, colon));
    // Empty and relative entries are skipped, so " /a :b::/c" gives /a and /c.
    if (!entry.empty() && entry.front() == '/') dirs.push_back(fs::Clean(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string token = TrimmedVar(env, kTokenFileEnv);
  // The token file's directory joins the list even when no entry was kept above.
  if (!token.empty() && token.front() == '/') dirs.push_back(fs::Dir(fs::Clean(token)));
  return dirs;
}

}  // namespace hv::wire::deskhost
