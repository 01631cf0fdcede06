// The engine's personas, threads, sends and polls.
#include "tools/havelo-cli/internal/chat/engine.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::cli::chat {
namespace {

constexpr int64_t kSwitchHistory = 20;
constexpr int64_t kPollLimit = 100;

// The one persona listed first, whatever its name.
constexpr std::string_view kFirstHandle = "vantor";

// A decimal integer as the whole text (an optional sign, then digits).
std::optional<int64_t> DecimalInt(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// The service's answer for a conversation it does not know (any more).
bool Gone(const Error& err) { return api::IsStatus(err, 404) && api::Code(err) == "not_found"; }

// The highest sequence number among the messages; 0 for none.
int64_t Latest(const std::vector<api::Message>& messages) {
  int64_t seq = 0;
  for (const auto& m : messages) seq = std::max(seq, m.Seq);
  return seq;
}

// A notice; without a persona's id it is shown whichever persona is
// current.
Event Notice(std::string text, std::string personaID = "") {
  return Event{EventNotice, api::Message{}, std::nullopt, std::move(text), std::move(personaID)};
}

// A vault on a client that it keeps alive, so a resolver outlives a
// Rebind that replaces the client.
class OwningVault final : public secrets::Vault {
 public:
  explicit OwningVault(std::shared_ptr<const api::Client> client)
      : client_(std::move(client)), vault_(secrets::ClientVault(*client_)) {}
  Result<api::VaultEnvView> VaultEnv(const rt::ContextPtr& ctx, std::string_view org) const override {
    return vault_->VaultEnv(ctx, org);
  }
  Status VaultEnvExternalAuthorize(const rt::ContextPtr& ctx, std::string_view org,
                                   const std::vector<std::string>& refs, std::string_view purpose,
                                   std::string_view digest) const override {
    return vault_->VaultEnvExternalAuthorize(ctx, org, refs, purpose, digest);
  }
  Result<std::vector<api::NamedValue>> VaultEnvReveal(const rt::ContextPtr& ctx, std::string_view org,
                                                      const std::vector<std::string>& names,
                                                      std::string_view purpose,
                                                      std::string_view digest) const override {
    return vault_->VaultEnvReveal(ctx, org, names, purpose, digest);
  }

 private:
  std::shared_ptr<const api::Client> client_;
  std::shared_ptr<const secrets::Vault> vault_;
};

}  // namespace

secrets::Resolver ResolverFor(std::shared_ptr<const api::Client> client, std::string orgId,
                              std::shared_ptr<const secrets::External> external) {
  return secrets::Resolver{std::make_shared<OwningVault>(std::move(client)), std::move(orgId),
                           std::move(external)};
}

void Engine::Notices::Add(Event notice) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(notice));
}

std::vector<Event> Engine::Notices::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

// The store's notices go out with the next poll.
Engine::Engine(EngineOptions o)
    : Store([&] {
        chat::Store store = std::move(o.Store);
        store.notify = [notices = notices_](const std::string& text) { notices->Add(Notice(text)); };
        return store;
      }()),
      api_(std::move(o.API)),
      orgID_(std::move(o.OrgID)),
      resolver_(std::move(o.Resolver)),
      selfPersonaID_(std::move(o.SelfPersonaID)),
      selfUserID_(std::move(o.SelfUserID)),
      session_{orgID_, "", {}} {}

std::pair<std::shared_ptr<const api::Client>, std::string> Engine::Client() const {
  std::lock_guard lock(mu_);
  return {api_, orgID_};
}

void Engine::Rebind(std::shared_ptr<const api::Client> client, std::string orgId, std::string personaId,
                    std::string userId) {
  std::lock_guard lock(mu_);
  if (resolver_) resolver_ = ResolverFor(client, orgId, resolver_->External);
  api_ = std::move(client);
  orgID_ = std::move(orgId);
  selfPersonaID_ = std::move(personaId);
  selfUserID_ = std::move(userId);
}

Status Engine::Init(const rt::ContextPtr& ctx, std::string_view wanted) {
  auto [client, org] = Client();
  std::vector<api::Persona> list = HV_TRY(client->Personas(ctx, org));

  std::lock_guard lock(mu_);
  sent_.clear();
  seen_.clear();
  backlogs_.clear();
  session_ = Store.LoadSession(org);
  std::stable_sort(list.begin(), list.end(), [](const api::Persona& a, const api::Persona& b) {
    const bool aFirst = a.Handle == kFirstHandle, bFirst = b.Handle == kFirstHandle;
    if (aFirst != bFirst) return aFirst;
    if (aFirst) return false;
    return text::ToLower(a.DisplayName) < text::ToLower(b.DisplayName);
  });
  personas_ = std::move(list);
  if (personas_.empty()) {
    return hv::New("this organization has no personas yet (Vantor is provisioned per org; ask an owner)");
  }
  const api::Persona* chosen = nullptr;
  if (!wanted.empty()) {
    chosen = Find(wanted);
    if (chosen == nullptr) return Errorf("no persona %q (try /persona)", wanted);
  } else {
    for (const auto& p : personas_) {
      if (p.ID == session_.PersonaID) {
        chosen = &p;
        break;
      }
    }
    if (chosen == nullptr) chosen = &personas_.front();
  }
  current_ = *chosen;
  session_.PersonaID = chosen->ID;
  return Ok();
}

const api::Persona* Engine::Find(std::string_view who) const {
  std::string t = text::ToLower(text::TrimSpace(who));
  if (t.starts_with('@')) t.erase(0, 1);
  if (auto n = DecimalInt(t); n && *n >= 1 && static_cast<size_t>(*n) <= personas_.size()) {
    return &personas_[static_cast<size_t>(*n) - 1];
  }
  for (const auto& p : personas_) {
    if (text::ToLower(p.Handle) == t || text::ToLower(p.DisplayName) == t || p.ID == who) return &p;
  }
  return nullptr;
}

std::vector<api::Persona> Engine::Personas() const {
  std::lock_guard lock(mu_);
  return personas_;
}

api::Persona Engine::Current() const {
  std::lock_guard lock(mu_);
  return current_.value_or(api::Persona{});
}

Result<Switched> Engine::Switch(const rt::ContextPtr& ctx, std::string_view who) {
  api::Persona persona;
  {
    std::lock_guard lock(mu_);
    const api::Persona* found = Find(who);
    if (found == nullptr) return Errorf("no persona %q", who);
    persona = *found;
    current_ = persona;
    session_.PersonaID = persona.ID;
  }
  SaveSession();
  std::vector<api::Message> recent = HV_TRY(Recent(ctx, kSwitchHistory));
  return Switched{std::move(recent), std::move(persona)};
}

Result<Engine::ThreadRef> Engine::CurrentThread(const rt::ContextPtr& ctx) {
  ThreadRef t;
  std::shared_ptr<const api::Client> client;
  std::string org;
  {
    std::lock_guard lock(mu_);
    if (!current_) return hv::New("no persona selected");
    if (!selfPersonaID_.empty()) return Error(ErrPersonaIdentity);
    t.persona = *current_;
    t.personaID = current_->ID;
    if (auto it = session_.Threads.find(t.personaID); it != session_.Threads.end()) {
      t.conversationID = it->second.ConversationID;
    }
    client = api_;
    org = orgID_;
  }
  if (!t.conversationID.empty()) return t;

  std::string conversation = HV_TRY(client->OpenPersonaDM(ctx, org, t.personaID));
  {
    std::lock_guard lock(mu_);
    Thread& stored = session_.Threads[t.personaID];
    // Another task may have opened it meanwhile; its record is kept.
    if (stored.ConversationID.empty()) stored = Thread{conversation, 0};
    t.conversationID = stored.ConversationID;
  }
  SaveSession();
  return t;
}

template <class T, class Op>
Result<T> Engine::OnThread(const rt::ContextPtr& ctx, const Op& op) {
  ThreadRef t = HV_TRY(CurrentThread(ctx));
  Result<T> r = op(t);
  if (r || !Gone(r.error())) return r;
  {
    std::lock_guard lock(mu_);
    auto it = session_.Threads.find(t.personaID);
    // Another task may have found it gone and opened the new one already.
    if (it != session_.Threads.end() && it->second.ConversationID == t.conversationID) {
      session_.Threads.erase(it);
      backlogs_.erase(t.conversationID);
      notices_->Add(Notice(Sprintf("The conversation with %s is no longer known to the service; opened "
                                   "the direct conversation again.",
                                   t.persona.DisplayName),
                           t.personaID));
    }
  }
  t = HV_TRY(CurrentThread(ctx));
  return op(t);
}

void Engine::Mark(const ThreadRef& t, int64_t seq) {
  if (backlogs_.count(t.conversationID) != 0) return;
  // Nothing raises the position before the first look, so one above 0 is
  // the stored one.
  auto it = session_.Threads.find(t.personaID);
  const bool stored =
      it != session_.Threads.end() && it->second.ConversationID == t.conversationID && it->second.LastSeq > 0;
  backlogs_.emplace(t.conversationID, Backlog{.mark = seq, .stored = stored});
}

void Engine::RaiseSeq(const ThreadRef& t, int64_t seq) {
  auto it = session_.Threads.find(t.personaID);
  if (it == session_.Threads.end() || it->second.ConversationID != t.conversationID) return;
  it->second.LastSeq = std::max(it->second.LastSeq, seq);
}

Result<std::vector<api::Message>> Engine::Recent(const rt::ContextPtr& ctx, int64_t n) {
  using Fetched = std::pair<ThreadRef, std::vector<api::Message>>;
  auto fetch = [&](const ThreadRef& on) -> Result<Fetched> {
    auto client = Client().first;
    return Fetched{on, HV_TRY(client->Messages(ctx, on.conversationID, 0, n))};
  };
  auto [t, messages] = HV_TRY(OnThread<Fetched>(ctx, fetch));
  {
    std::lock_guard lock(mu_);
    // The most recent messages: the latest of them is where the thread stands.
    Mark(t, Latest(messages));
    // Polls go on after these, so the results of the past that they skip
    // are never read: its requests not offered yet stay history.
    Backlog& backlog = backlogs_[t.conversationID];
    backlog.reached = true;
    backlog.held.clear();
    for (const auto& m : messages) {
      seen_.insert(m.ID);
      RaiseSeq(t, m.Seq);
    }
  }
  SaveSession();
  return messages;
}

Result<api::Message> Engine::Send(const rt::ContextPtr& ctx, std::string_view text) {
  HV_TRY(GuardOutgoing(text, Values()));
  if (size_t n = text::RuneCount(text); n > kMaxMessageChars) {
    return Errorf("message is %d characters; the limit is 4000", n);
  }
  const std::string id = crypto::NewUUID();
  ThreadRef thread;
  auto post = [&](const ThreadRef& on) -> Result<api::Message> {
    std::shared_ptr<const api::Client> client;
    {
      std::lock_guard lock(mu_);
      sent_.insert(id);
      client = api_;
    }
    thread = on;
    return client->SendMessage(ctx, on.conversationID, text, id);
  };
  api::Message posted = HV_TRY(OnThread<api::Message>(ctx, post));
  std::lock_guard lock(mu_);
  seen_.insert(posted.ID);
  // What follows the person's own message came after the screen opened.
  if (posted.Seq > 0) Mark(thread, posted.Seq);
  return posted;
}

Result<std::vector<Event>> Engine::Poll(const rt::ContextPtr& ctx) {
  struct Fetched {
    ThreadRef t;
    std::vector<api::Message> messages;
    std::optional<int64_t> mark;
  };
  auto fetch = [&](const ThreadRef& on) -> Result<Fetched> {
    Fetched got{on, {}, std::nullopt};
    std::shared_ptr<const api::Client> client;
    int64_t after = 0;
    bool marked = false;
    {
      std::lock_guard lock(mu_);
      client = api_;
      if (auto it = session_.Threads.find(on.personaID); it != session_.Threads.end())
        after = it->second.LastSeq;
      marked = backlogs_.count(on.conversationID) != 0;
    }
    // Without a lower bound the answer is the latest messages, which tell
    // where the thread stands; otherwise the latest one is asked for first.
    if (!marked && after > 0) got.mark = Latest(HV_TRY(client->Messages(ctx, on.conversationID, 0, 1)));
    got.messages = HV_TRY(client->Messages(ctx, on.conversationID, after, kPollLimit));
    if (!marked && after == 0) got.mark = Latest(got.messages);
    return got;
  };
  Fetched f = HV_TRY(OnThread<Fetched>(ctx, fetch));
  const ThreadRef& t = f.t;

  std::vector<Event> events;
  size_t noticed = 0;  // how many of events are notices
  {
    std::lock_guard lock(mu_);
    events = notices_->Take();
    noticed = events.size();
    if (f.mark) Mark(t, *f.mark);
    Backlog& backlog = backlogs_[t.conversationID];
    // Of backlog.offered, those offered by earlier polls; the rest are
    // among this poll's events.
    size_t offeredBefore = backlog.offered.size();
    auto offer = [&](Event ev) {
      backlog.offered.push_back(ev.Run->argv);
      events.push_back(std::move(ev));
    };
    // A result of the client answers the earliest open request with its
    // argv: one held from before, else one offered by an earlier poll
    // (out of reach now), else one offered earlier in this poll.
    auto answer = [&](const std::vector<std::string>& argv) {
      auto same = [&](const Event& ev) { return ev.Kind == EventRunRequest && ev.Run->argv == argv; };
      if (auto held = std::find_if(backlog.held.begin(), backlog.held.end(), same);
          held != backlog.held.end()) {
        backlog.held.erase(held);
        return;
      }
      auto open = std::find(backlog.offered.begin(), backlog.offered.end(), argv);
      if (open == backlog.offered.end()) return;
      const bool earlier = static_cast<size_t>(open - backlog.offered.begin()) < offeredBefore;
      backlog.offered.erase(open);
      if (earlier) {
        --offeredBefore;
      } else if (auto offered = std::find_if(events.begin(), events.end(), same); offered != events.end()) {
        events.erase(offered);
      }
    };
    for (const auto& m : f.messages) {
      RaiseSeq(t, m.Seq);
      const bool repeat = seen_.count(m.ID) != 0 || (!m.ClientMsg.empty() && sent_.count(m.ClientMsg) != 0);
      seen_.insert(m.ID);
      if (!m.DeletedAt.empty()) continue;
      if (!m.Bot) {
        if (auto result = ParseResult(m.Body)) answer(result->argv);
      }
      if (repeat) continue;
      events.push_back(Event{EventMessage, m, std::nullopt, "", t.personaID});
      if (!m.FromPersona(t.personaID)) continue;
      ParsedRequests parsed = ParseRunRequests(m.Body);
      for (auto& req : parsed.requests) {
        Event ev{EventRunRequest, m, std::move(req), "", t.personaID};
        if (!backlog.reached && m.Seq <= backlog.mark) {
          backlog.held.push_back(std::move(ev));
        } else {
          offer(std::move(ev));
        }
      }
      for (const auto& reason : parsed.reasons) {
        events.push_back(Event{EventNotice, api::Message{}, std::nullopt, "Ignored a run request: " + reason,
                               t.personaID});
      }
    }
    auto thread = session_.Threads.find(t.personaID);
    if (!backlog.reached && thread != session_.Threads.end() &&
        thread->second.ConversationID == t.conversationID && thread->second.LastSeq >= backlog.mark) {
      backlog.reached = true;
      if (backlog.stored) {
        for (Event& ev : backlog.held) offer(std::move(ev));
      } else if (!backlog.held.empty()) {
        offer(std::move(backlog.held.back()));
      }
      backlog.held.clear();
    }
  }
  SaveSession();
  // What this poll's own save said comes with it, among the notices: a
  // caller that stops after this poll (a one-shot ask) still hears it.
  std::vector<Event> late = notices_->Take();
  events.insert(events.begin() + static_cast<std::ptrdiff_t>(noticed), std::make_move_iterator(late.begin()),
                std::make_move_iterator(late.end()));
  return events;
}

std::vector<std::string> Engine::GuardedValues() const {
  std::vector<std::string> out = values_;
  if (api_ && !api_->Token().empty()) out.push_back(api_->Token());
  return out;
}

std::vector<std::string> Engine::Values() const {
  std::lock_guard lock(mu_);
  return GuardedValues();
}

void Engine::RememberValues(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  values_.insert(values_.end(), values.begin(), values.end());
}

void Engine::SaveSession() {
  std::lock_guard order(saveMu_);
  Session copy;
  {
    std::lock_guard lock(mu_);
    copy = session_;
  }
  Status saved = Store.SaveSession(copy);
  // The screen saves at every poll: one notice until a save works again.
  if (!saved && !saveFailing_)
    notices_->Add(Notice(Sprintf("session could not be saved: %v", saved.error())));
  saveFailing_ = !saved;
}

}  // namespace hv::cli::chat
