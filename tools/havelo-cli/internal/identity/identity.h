// Who the terminal client acts as: a bearer token with the service's base
// URL and an organization, found in a key file, the environment, the
// persona key of a Vantor instance or the stored login; the client's two
// folders; the stored login itself; and the device-code sign-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::cli::identity {

// A variable's value, "" when unset. Every variable of the client is read
// through it (the command line overrides two), except TMPDIR in StateDir.
using Env = std::function<std::string(std::string_view name)>;

struct Identity {
  // Without a trailing "/" only where the source says so.
  std::string BaseURL;  // NOLINT(readability-identifier-naming)
  // May be empty: the command line then picks the one org the token reaches.
  std::string OrgID;  // NOLINT(readability-identifier-naming)
  std::string Token;  // NOLINT(readability-identifier-naming)
  // "file", "env", "instance", "login" or "memory".
  std::string Source;       // NOLINT(readability-identifier-naming)
  bool InInstance = false;  // NOLINT(readability-identifier-naming)

  // "identity{source=%s url=%s org=%s instance=%v}": never the token.
  std::string String() const;
};

inline const Sentinel ErrNotSignedIn{
    "not signed in: run `havelo login`, or set HAVELO_API_KEY_FILE (inside a Vantor instance the box "
    "identity "
    "is used automatically)"};

// A key file, or the stored login, holds at most this many bytes; an API
// key is far shorter.
inline constexpr size_t kMaxKeyFile = 64 << 10;
inline const Sentinel ErrKeyFileTooLarge{"the key file is larger than 64 KiB"};

// The content of a key file the person names (HAVELO_API_KEY_FILE,
// HV_PERSONA_KEY_FILE, login --api-key-file), untrimmed: a link is
// followed, and a pipe such as <(pass show key) or /dev/stdin, or a
// terminal, is read to its end as cat would, waiting for it until ctx
// ends (fs::ReadFileOrStream). More than kMaxKeyFile bytes is "the key
// file <path> is larger than 64 KiB" (ErrKeyFileTooLarge); other errors
// are the read's own, or ctx's.
Result<std::string> ReadKeyFile(const rt::ContextPtr& ctx, const std::string& path);

// The first of the four sources that gives an identity; ErrNotSignedIn when
// none does. An unreadable or empty key file ends the search.
// A key file that is a pipe or a terminal is waited for until ctx ends (a
// null ctx never does).
Result<Identity> Resolve(const Env& env, const rt::ContextPtr& ctx = nullptr);

// HV_PERSONA_KEY_FILE is set: the client runs inside a Vantor instance.
bool InInstance(const Env& env);

// Where credentials.json lives.
std::string ConfigDir(const Env& env);
// Where the chat keeps its session and history. Inside an instance a
// folder under the process's own TMPDIR, whatever Env says.
std::string StateDir(const Env& env);
// StateDir, ready for the chat. Inside an instance, unless
// HAVELO_STATE_DIR names the folder, its name is predictable in a shared
// temporary folder, and whoever makes it first would decide what the chat
// resumes: there a link, anything but a folder, and another user's folder
// are refused with an error naming the folder; this user's own is
// narrowed to 0700, and a missing one is made so. Elsewhere the path is
// answered as it is; the chat store makes the folder when it first writes.
Result<std::string> PrepareStateDir(const Env& env);

// The first value that is not blank, trimmed; "" when none is.
std::string FirstNonBlank(std::initializer_list<std::string_view> values);

// "https://x/v1/" -> "https://x": trailing "/" and then one "/v1" removed.
std::string TrimAPIPath(std::string_view url);

// Stores the login as credentials.json (0600, folder 0700) in ConfigDir;
// refused inside an instance, whose disk its agent shares. Answers the
// file's path.
Result<std::string> SaveLogin(const Env& env, const Identity& id);

// Removes credentials.json; false when there was none.
Result<bool> Logout(const Env& env);

// The device-code sign-in: the person confirms a code in the browser while
// the wait function polls for the new key.
struct DeviceLogin {
  std::string BaseURL;  // NOLINT(readability-identifier-naming)
  // The pause between polls; absent: an ordinary sleep.
  std::function<void(std::chrono::nanoseconds)> Sleep;  // NOLINT(readability-identifier-naming)
  // Measures the wait's deadline; nullptr: the real clock. Tests pair a
  // FakeClock with a Sleep that advances it.
  const rt::Clock* Clock = nullptr;  // NOLINT(readability-identifier-naming)

  using Wait = std::function<Result<std::string>(const rt::ContextPtr&)>;
  struct Started {
    std::string prompt;
    Wait wait;
  };
  Result<Started> Begin(const rt::ContextPtr& ctx) const;
};

}  // namespace hv::cli::identity
