// The chat engine: the client's model of a conversation with the
// organization's agent personas. For one API client and one organization
// it holds the personas, the current one and a direct thread per persona;
// it posts the person's messages, polls the current thread into events,
// reloads recent history, and runs the commands personas ask for once the
// person has approved them, answering each request in the thread.
//
// Every operation may be called from several tasks at once. One lock
// guards the state; it is never held during a request to the service, a
// file write or a command run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/chat/run_request.h"
#include "tools/havelo-cli/internal/chat/store.h"
#include "tools/havelo-cli/internal/secrets/masker.h"
#include "tools/havelo-cli/internal/secrets/secrets.h"

namespace hv::cli::chat {

// Names as the chat's records and steps are known across the client.

inline const Sentinel ErrPersonaIdentity{
    "this identity is a persona (inside a Vantor instance the box speaks AS Vantor); /login as yourself to "
    "chat"};

enum EventKind : int {
  // A new message of the thread.
  EventMessage = 0,
  // An accepted run request of the polled persona; Message carried it.
  EventRunRequest = 1,
  // An informational line in Text.
  EventNotice = 2,
};

// One thing a poll found.
struct Event {
  EventKind Kind = EventMessage;  // NOLINT(readability-identifier-naming)
  api::Message Message;           // NOLINT(readability-identifier-naming)
  // Only for a run request.
  std::optional<RunRequest> Run;  // NOLINT(readability-identifier-naming)
  // Only for a notice.
  std::string Text;  // NOLINT(readability-identifier-naming)
  // The persona whose thread was polled.
  std::string PersonaID;  // NOLINT(readability-identifier-naming)
};

// What the engine is made of; the command line fills it.
struct EngineOptions {
  std::shared_ptr<const api::Client> API;  // NOLINT(readability-identifier-naming)
  std::string OrgID;                       // NOLINT(readability-identifier-naming)
  chat::Store Store;                       // NOLINT(readability-identifier-naming)
  // Absent: run requests that name secrets are answered with exit code 2.
  std::optional<secrets::Resolver> Resolver;  // NOLINT(readability-identifier-naming)
  // Non-empty when the credential is itself a persona's key: no chat then.
  std::string SelfPersonaID;  // NOLINT(readability-identifier-naming)
  std::string SelfUserID;     // NOLINT(readability-identifier-naming)
};

// The recent messages of the thread switched to, and its persona.
struct Switched {
  std::vector<api::Message> Messages;  // NOLINT(readability-identifier-naming)
  api::Persona Persona;                // NOLINT(readability-identifier-naming)
};

// What an approved run gave, and the error of sending it to the persona.
struct RunReport {
  RunResult result;
  Status sent = Ok();
};

// A resolver on another client and organization that reads gcp:
// references through the same external source; the vault keeps the
// client alive.
secrets::Resolver ResolverFor(std::shared_ptr<const api::Client> client, std::string orgId,
                              std::shared_ptr<const secrets::External> external);

class Engine {
  // Notices for the next poll, from the engine and from its store. The
  // store tells while mu_ may be held, so they have a lock of their own,
  // taken after mu_ when both are; declared before Store, which tells
  // into them.
  class Notices {
   public:
    void Add(Event notice);
    std::vector<Event> Take();

   private:
    std::mutex mu_;
    std::vector<Event> events_;
  };
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();

 public:
  explicit Engine(EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Set at construction and never changed, so read without the lock. What
  // it tells (a file set aside) comes out of the next poll as a notice.
  const chat::Store Store;  // NOLINT(readability-identifier-naming)

  // The API client and the organization, read together.
  std::pair<std::shared_ptr<const api::Client>, std::string> Client() const;
  // After a sign-in: a new client, organization, persona id of the
  // credential and user id; the resolver moves to the new client. The
  // rest stays until the next Init.
  void Rebind(std::shared_ptr<const api::Client> client, std::string orgId, std::string personaId,
              std::string userId);

  // Fetches the personas, forgets the sent and seen ids, loads the
  // session, and makes `wanted` (or the session's persona, or the first)
  // current. Does not write the session.
  Status Init(const rt::ContextPtr& ctx, std::string_view wanted);
  // The personas in display order: "vantor" first, then by name.
  std::vector<api::Persona> Personas() const;
  // The current persona, or an empty one.
  api::Persona Current() const;
  // Makes the persona `who` names (number, handle, name or id) current and
  // loads its 20 latest messages; an error of that load comes after the
  // switch is made.
  Result<Switched> Switch(const rt::ContextPtr& ctx, std::string_view who);
  // The last n messages of the current thread, marked seen; no run request
  // older than them is offered after.
  Result<std::vector<api::Message>> Recent(const rt::ContextPtr& ctx, int64_t n);
  // Posts the text to the current thread after the outgoing-secret guard
  // and the 4000-character limit; answers the posted message.
  Result<api::Message> Send(const rt::ContextPtr& ctx, std::string_view text);
  // The new messages of the current thread as events, run requests only
  // from its persona. A run request is offered only while no result of the
  // client for it follows in the thread. The requests that were already in
  // the thread when the engine first looked at it (since Init) wait until a
  // poll reaches the present; then every unanswered one of them is offered
  // when the session held a position in the thread, and only the latest
  // when it did not (the whole past came in as new).
  // Notices the engine and its store left since the last poll, and those
  // of this poll's own save of the session, come first: among them
  // "session could not be saved: <error>" when a save fails after the last
  // one worked (the chat goes on without it).
  Result<std::vector<Event>> Poll(const rt::ContextPtr& ctx);
  // Runs an approved request with its secrets and answers it in the
  // thread, also when ctx ends during the run (the person interrupted it).
  // live receives the masked output as it comes; may be null.
  RunReport RunApproved(const rt::ContextPtr& ctx, secrets::Writer* live, const RunRequest& req);
  // Answers a request the person declined.
  Status Decline(const rt::ContextPtr& ctx, const RunRequest& req);
  // Every secret value this process resolved, and the client's token:
  // what no text sent in the chat may hold.
  std::vector<std::string> Values() const;
  void RememberValues(const std::vector<std::string>& values);

 private:
  // The current thread, opened on first use.
  struct ThreadRef {
    std::string personaID;
    std::string conversationID;
    api::Persona persona;
  };
  Result<ThreadRef> CurrentThread(const rt::ContextPtr& ctx);
  // op on the current thread. When the service no longer knows the stored
  // conversation, the engine forgets it, opens the direct conversation
  // again, leaves a notice for the next poll and runs op once more there.
  template <class T, class Op>
  Result<T> OnThread(const rt::ContextPtr& ctx, const Op& op);
  // Where the thread's messages stood when the engine first looked at it:
  // the latest sequence number then, unless one is known already; needs mu_.
  void Mark(const ThreadRef& t, int64_t seq);
  // The first persona `who` names; needs mu_.
  const api::Persona* Find(std::string_view who) const;
  // Raises the thread's sequence number; needs mu_.
  void RaiseSeq(const ThreadRef& t, int64_t seq);
  // Writes a copy of the session; needs saveMu_ only. A failure is told
  // once, until a save works again.
  void SaveSession();
  // Values(); needs mu_.
  std::vector<std::string> GuardedValues() const;
  // Answers a request in the thread.
  Status SendResult(const rt::ContextPtr& ctx, const RunResult& result);

  mutable std::mutex mu_;
  std::shared_ptr<const api::Client> api_;
  std::string orgID_;
  std::optional<secrets::Resolver> resolver_;
  std::string selfPersonaID_;
  std::string selfUserID_;
  std::vector<api::Persona> personas_;
  std::optional<api::Persona> current_;
  Session session_;
  std::set<std::string> sent_;
  std::vector<std::string> values_;
  std::set<std::string> seen_;
  // Per conversation, since Init: the latest sequence number when the
  // engine first looked at it, whether the session held a position in it
  // then, whether a poll has reached the mark, the run requests of older
  // messages with no result after them yet, and the argv of the requests
  // offered with no result after them yet, in order.
  struct Backlog {
    int64_t mark = 0;
    bool stored = false;
    bool reached = false;
    std::vector<Event> held;
    std::vector<std::vector<std::string>> offered;
  };
  std::map<std::string, Backlog> backlogs_;

  // Orders session writes, so the last one written is the latest copy.
  std::mutex saveMu_;
  // The last save failed; needs saveMu_.
  bool saveFailing_ = false;
};

}  // namespace hv::cli::chat
