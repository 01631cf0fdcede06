// The records of the service's client API as the terminal client reads
// them. Answers are decoded leniently: keys in any case, unknown keys
// ignored, a null or missing member leaves its field empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"

namespace hv::cli::api {

// The records name their fields as the service API's client does.
// NOLINTBEGIN(readability-identifier-naming)

struct User {
  std::string ID;
  std::string Name;
  std::string Email;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &User::ID), json::F("name", &User::Name), json::F("email", &User::Email));
  }
};

struct OrgEntry {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Slug;
  std::string Role;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &OrgEntry::ID), json::F("orgId", &OrgEntry::OrgID),
                           json::F("name", &OrgEntry::Name), json::F("slug", &OrgEntry::Slug),
                           json::F("role", &OrgEntry::Role));
  }
};

// The signed-in user and the organizations the credential reaches.
struct Me {
  api::User User;
  std::vector<OrgEntry> Orgs;

  // The orgId of each entry, else its id, in order; entries with neither
  // are skipped.
  std::vector<std::string> OrgIDs() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("user", &Me::User), json::F("orgs", &Me::Orgs));
  }
};

struct PersonaIdentity {
  std::string ID;
  std::string Handle;
  std::string DisplayName;
  std::string OrgID;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &PersonaIdentity::ID), json::F("handle", &PersonaIdentity::Handle),
                           json::F("displayName", &PersonaIdentity::DisplayName),
                           json::F("orgId", &PersonaIdentity::OrgID));
  }
};

// The persona a credential belongs to; a non-empty Persona.ID means the
// credential is itself a persona key.
struct PersonaMe {
  PersonaIdentity Persona;
  static constexpr auto JsonFields() { return json::Fields(json::F("persona", &PersonaMe::Persona)); }
};

// The start of a device sign-in.
struct PairStart {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURL;
  // Preferred when non-empty.
  std::string VerificationURLComplete;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds
  static constexpr auto JsonFields() {
    return json::Fields(json::F("deviceCode", &PairStart::DeviceCode), json::F("userCode", &PairStart::UserCode),
                           json::F("verificationUrl", &PairStart::VerificationURL),
                           json::F("verificationUrlComplete", &PairStart::VerificationURLComplete),
                           json::F("expiresIn", &PairStart::ExpiresIn), json::F("interval", &PairStart::Interval));
  }
};

// One poll of a device sign-in. Status is "approved", "denied", "expired",
// or any other word while the person has not answered.
struct PairPoll {
  std::string Status;
  bool Delivered = false;
  // The new API key, handed to one poll only.
  std::string APIKey;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("status", &PairPoll::Status), json::F("delivered", &PairPoll::Delivered),
                           json::F("apiKey", &PairPoll::APIKey));
  }
};

struct Principal {
  std::string Type;
  std::string ID;
  std::string Label;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("type", &Principal::Type), json::F("id", &Principal::ID),
                           json::F("label", &Principal::Label));
  }
};

// One secret name this identity may read.
struct VaultEnvSecret {
  std::string Name;
  std::optional<std::string> Description;  // text or null
  std::string Kind;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &VaultEnvSecret::Name),
                           json::F("description", &VaultEnvSecret::Description),
                           json::F("kind", &VaultEnvSecret::Kind), json::F("updatedAt", &VaultEnvSecret::UpdatedAt));
  }
};

struct VaultEnvSet {
  std::vector<std::string> Names;
  // False when not every member is readable by this identity.
  bool Complete = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("names", &VaultEnvSet::Names), json::F("complete", &VaultEnvSet::Complete));
  }
};

// An outside secret provider read with the machine's own credentials.
struct VaultEnvProvider {
  std::string Kind;                   // "gcp"
  std::vector<std::string> Prefixes;  // "gcp:"
  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &VaultEnvProvider::Kind),
                           json::F("prefixes", &VaultEnvProvider::Prefixes));
  }
};

// What this identity may read from the vault into environments.
struct VaultEnvView {
  bool Enabled = false;
  api::Principal Principal;
  std::vector<VaultEnvSecret> Secrets;
  std::map<std::string, VaultEnvSet> Sets;
  std::vector<VaultEnvProvider> Providers;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &VaultEnvView::Enabled),
                           json::F("principal", &VaultEnvView::Principal),
                           json::F("secrets", &VaultEnvView::Secrets), json::F("sets", &VaultEnvView::Sets),
                           json::F("providers", &VaultEnvView::Providers));
  }
};

// One revealed secret value.
struct NamedValue {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &NamedValue::Name), json::F("value", &NamedValue::Value));
  }
};

// One vault entry visible to this identity.
struct VaultSecret {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string ScopeType;
  bool CanManage = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &VaultSecret::ID), json::F("name", &VaultSecret::Name),
                           json::F("kind", &VaultSecret::Kind), json::F("scopeType", &VaultSecret::ScopeType),
                           json::F("canManage", &VaultSecret::CanManage));
  }
};

struct Owner {
  std::string Name;
  static constexpr auto JsonFields() { return json::Fields(json::F("name", &Owner::Name)); }
};

// An agent persona of the organization.
struct Persona {
  std::string ID;
  std::string Handle;
  std::string DisplayName;
  std::string About;
  api::Owner Owner;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Persona::ID), json::F("handle", &Persona::Handle),
                           json::F("displayName", &Persona::DisplayName), json::F("about", &Persona::About),
                           json::F("owner", &Persona::Owner));
  }
};

struct Author {
  std::string ID;
  std::string Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Author::ID), json::F("name", &Author::Name));
  }
};

struct Bot {
  std::string PersonaID;
  std::string Handle;
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("personaId", &Bot::PersonaID), json::F("handle", &Bot::Handle),
                           json::F("displayName", &Bot::DisplayName));
  }
};

// One message of a conversation.
struct Message {
  std::string ID;
  int64_t Seq = 0;  // increasing within the conversation
  std::string Body;
  std::string CreatedAt;
  std::string EditedAt;
  std::string DeletedAt;  // non-empty for a deleted message
  bool ViaAPIKey = false;
  std::string ClientMsg;  // the sender's own id of the message
  std::optional<api::Author> Author;
  // Set when a persona wrote it.
  std::optional<api::Bot> Bot;

  bool FromPersona(std::string_view personaId) const { return Bot.has_value() && Bot->PersonaID == personaId; }

  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Message::ID), json::F("seq", &Message::Seq),
                           json::F("body", &Message::Body), json::F("createdAt", &Message::CreatedAt),
                           json::F("editedAt", &Message::EditedAt), json::F("deletedAt", &Message::DeletedAt),
                           json::F("viaApiKey", &Message::ViaAPIKey), json::F("clientMsgId", &Message::ClientMsg),
                           json::F("author", &Message::Author), json::F("bot", &Message::Bot));
  }
};

// A ticket.
struct Issue {
  std::string ID;
  int64_t Number = 0;
  std::string Title;
  std::string Status;
  std::string ProjectID;
  std::string Desc;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Issue::ID), json::F("number", &Issue::Number),
                           json::F("title", &Issue::Title), json::F("status", &Issue::Status),
                           json::F("projectId", &Issue::ProjectID), json::F("description", &Issue::Desc));
  }
};

// NOLINTEND(readability-identifier-naming)

}  // namespace hv::cli::api
