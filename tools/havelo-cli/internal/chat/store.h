// The chat's state between runs, in two files of the client's state
// folder: session.json (per organization: the current persona and the
// direct thread with each persona with the highest sequence number seen)
// and history (the person's recent input lines). Both are private to the
// user and always replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/sync.h"

namespace hv::cli::chat {

// Names as the chat's records and steps are known across the client.

inline constexpr std::string_view kSessionFile = "session.json";
inline constexpr std::string_view kHistoryFile = "history";
inline constexpr size_t kMaxHistory = 500;
// The longest history line with its line feed; a longer one ends reading.
inline constexpr size_t kMaxHistoryLine = 1 << 20;
// The most of each file ever read. The chat writes far less: a session is
// a few short ids per persona and organization; the history is 500 lines
// of at most 4000 characters, each at most 6 bytes once quoted (12 MB).
// A session.json beyond its cap reads as damaged; the history is read up
// to its cap, as it is up to an overlong line.
inline constexpr size_t kMaxSessionFile = 1 << 20;
inline constexpr size_t kMaxHistoryFile = 16 << 20;
// What a file of the store that may not be used is renamed to, beside it:
// its name, this, and random hex digits.
inline constexpr std::string_view kUnsafeSuffix = ".unsafe-";

// What a write of the store fails with where no file can be private,
// whatever is asked of it: "<folder> belongs to uid N, not to this user"
// when the folder shows another owner; "<folder> does not keep file owners
// or modes" when it shows write bits for others once it has been made
// 0700, or a file just made there 0600 shows another owner or such bits.
inline const Sentinel ErrNotPrivate{"no file of the folder can be private"};

// The direct conversation with one persona.
struct Thread {
  std::string ConversationID;  // NOLINT(readability-identifier-naming)
  // The highest sequence number of the conversation already seen.
  int64_t LastSeq = 0;  // NOLINT(readability-identifier-naming)

  static constexpr auto JsonFields() {
    return json::Fields(json::F("conversationId", &Thread::ConversationID),
                        json::F("lastSeq", &Thread::LastSeq));
  }
};

// The chat's state in one organization.
struct Session {
  std::string OrgID;  // NOLINT(readability-identifier-naming)
  // Empty until a persona is chosen.
  std::string PersonaID;  // NOLINT(readability-identifier-naming)
  // Persona id -> its thread.
  std::map<std::string, Thread> Threads;  // NOLINT(readability-identifier-naming)

  static constexpr auto JsonFields() {
    return json::Fields(json::F("orgId", &Session::OrgID), json::F("personaId", &Session::PersonaID),
                        json::F("threads", &Session::Threads));
  }
};

// A file of the store is used only while it is a regular file of this
// user's that no one else may write: the folder may have been open to
// others before it was narrowed, and what they left there would choose
// the threads the chat posts to. Anything else in its place (a link, a
// fifo, a folder, another user's file, a file others may write) is judged
// without following links and renamed aside, to its name with
// kUnsafeSuffix and random hex digits, before anything reads it, at every
// load and before every save; the store then goes on as if there had been
// no file, and the next save makes a fresh one.
//
// On a file system that keeps no owners or modes (it shows every file as
// another user's, or as writable by all), or in a folder of another user's
// (root running the client with someone else's home), each file written
// would be set aside by the next load or save, every run. So the first
// write that finds the folder so (ErrNotPrivate) leaves nothing there and
// marks the store; from then on every write fails at once with that error,
// and loads read and move nothing.
struct Store {
  // The state folder; empty turns the store off (loads give fresh state,
  // saves do nothing and succeed).
  std::string Dir;  // NOLINT(readability-identifier-naming)
  // Told of what the person should know and no caller hears of otherwise:
  // "moved <file> aside to <file>.unsafe-<hex>: it was <why>, so it was
  // not used", or at a load the error of a file that could not be moved
  // aside. May be empty.
  std::function<void(const std::string&)> notify;
  // The mark: the error of the first write that failed with ErrNotPrivate,
  // none before. Shared by the copies of the store (the engine's, the
  // screen's), so the client finds it out once per run.
  std::shared_ptr<rt::Snapshot<Error>> notPrivate = std::make_shared<rt::Snapshot<Error>>();

  // This organization's session; fresh when the file is missing, damaged,
  // set aside or has no entry for it, or the store is marked.
  Session LoadSession(std::string_view orgId) const;
  // Replaces the session's own organization's entry; the others stay as
  // they were read. A file that could not be set aside fails the save:
  // "<file> is <why> and could not be moved aside: <error>".
  Status SaveSession(const Session& session) const;
  // The remembered lines, oldest first, at most 500 (none once the store
  // is marked); reading stops silently at a line over 1 MiB or at the
  // file's cap.
  std::vector<std::string> LoadHistory() const;
  // Adds a line that Rememberable allows, keeping the last 500; fails as
  // SaveSession does.
  Status Remember(std::string_view line) const;

  // Creates the folder and sets it to 0700, also when it existed. Fails
  // with ErrNotPrivate, and marks the store, when the folder then still
  // shows another owner or write bits for others; once the store is
  // marked, fails at once with the mark's error.
  Status ensure() const;  // NOLINT(readability-identifier-naming)
};

// False for a blank line and for a /login command in any case and with
// any arguments; true for everything else.
bool Rememberable(std::string_view line);

// Writes a ".tmp-" file with mode 0600 beside path and renames it over
// path, without a sync: the chat's files are cheap to lose. A temporary
// file that shows another owner or write bits for others once made 0600
// is never renamed: ErrNotPrivate, naming path's folder. Nothing is left
// under the temporary name, whatever happens.
Status writePrivate(std::string_view path, std::string_view data);  // NOLINT(readability-identifier-naming)

}  // namespace hv::cli::chat
