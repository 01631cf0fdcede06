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

struct User {
  std::string ID;     // NOLINT(readability-identifier-naming)
  std::string Name;   // NOLINT(readability-identifier-naming)
  std::string Email;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &User::ID), json::F("name", &User::Name), json::F("email", &User::Email));
  }
};

struct OrgEntry {
  std::string ID;     // NOLINT(readability-identifier-naming)
  std::string OrgID;  // NOLINT(readability-identifier-naming)
  std::string Name;   // NOLINT(readability-identifier-naming)
  std::string Slug;   // NOLINT(readability-identifier-naming)
  std::string Role;   // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &OrgEntry::ID), json::F("orgId", &OrgEntry::OrgID),
                           json::F("name", &OrgEntry::Name), json::F("slug", &OrgEntry::Slug),
                           json::F("role", &OrgEntry::Role));
  }
};

// The signed-in user and the organizations the credential reaches.
struct Me {
  api::User User;              // NOLINT(readability-identifier-naming)
  std::vector<OrgEntry> Orgs;  // NOLINT(readability-identifier-naming)

  // The orgId of each entry, else its id, in order; entries with neither
  // are skipped.
  std::vector<std::string> OrgIDs() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("user", &Me::User), json::F("orgs", &Me::Orgs));
  }
};

struct PersonaIdentity {
  std::string ID;           // NOLINT(readability-identifier-naming)
  std::string Handle;       // NOLINT(readability-identifier-naming)
  std::string DisplayName;  // NOLINT(readability-identifier-naming)
  std::string OrgID;        // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &PersonaIdentity::ID), json::F("handle", &PersonaIdentity::Handle),
                           json::F("displayName", &PersonaIdentity::DisplayName),
                           json::F("orgId", &PersonaIdentity::OrgID));
  }
};

// The persona a credential belongs to; a non-empty Persona.ID means the
// credential is itself a persona key.
struct PersonaMe {
  PersonaIdentity Persona;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() { return json::Fields(json::F("persona", &PersonaMe::Persona)); }
};

// The start of a device sign-in.
struct PairStart {
  std::string DeviceCode;       // NOLINT(readability-identifier-naming)
  std::string UserCode;         // NOLINT(readability-identifier-naming)
  std::string VerificationURL;  // NOLINT(readability-identifier-naming)
  // Preferred when non-empty.
  std::string VerificationURLComplete;  // NOLINT(readability-identifier-naming)
  int64_t ExpiresIn = 0;                // seconds  NOLINT(readability-identifier-naming)
  int64_t Interval = 0;                 // seconds  NOLINT(readability-identifier-naming)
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
  std::string Status;      // NOLINT(readability-identifier-naming)
  bool Delivered = false;  // NOLINT(readability-identifier-naming)
  // The new API key, handed to one poll only.
  std::string APIKey;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("status", &PairPoll::Status), json::F("delivered", &PairPoll::Delivered),
                           json::F("apiKey", &PairPoll::APIKey));
  }
};

struct Principal {
  std::string Type;   // NOLINT(readability-identifier-naming)
  std::string ID;     // NOLINT(readability-identifier-naming)
  std::string Label;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("type", &Principal::Type), json::F("id", &Principal::ID),
                           json::F("label", &Principal::Label));
  }
};

// One secret name this identity may read.
struct VaultEnvSecret {
  std::string Name;                        // NOLINT(readability-identifier-naming)
  std::optional<std::string> Description;  // text or null  NOLINT(readability-identifier-naming)
  std::string Kind;                        // NOLINT(readability-identifier-naming)
  std::string UpdatedAt;                   // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &VaultEnvSecret::Name),
                           json::F("description", &VaultEnvSecret::Description),
                           json::F("kind", &VaultEnvSecret::Kind), json::F("updatedAt", &VaultEnvSecret::UpdatedAt));
  }
};

struct VaultEnvSet {
  std::vector<std::string> Names;  // NOLINT(readability-identifier-naming)
  // False when not every member is readable by this identity.
  bool Complete = false;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("names", &VaultEnvSet::Names), json::F("complete", &VaultEnvSet::Complete));
  }
};

// An outside secret provider read with the machine's own credentials.
struct VaultEnvProvider {
  std::string Kind;                   // "gcp"  NOLINT(readability-identifier-naming)
  std::vector<std::string> Prefixes;  // "gcp:"  NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &VaultEnvProvider::Kind),
                           json::F("prefixes", &VaultEnvProvider::Prefixes));
  }
};

// What this identity may read from the vault into environments.
struct VaultEnvView {
  bool Enabled = false;                     // NOLINT(readability-identifier-naming)
  api::Principal Principal;                 // NOLINT(readability-identifier-naming)
  std::vector<VaultEnvSecret> Secrets;      // NOLINT(readability-identifier-naming)
  std::map<std::string, VaultEnvSet> Sets;  // NOLINT(readability-identifier-naming)
  std::vector<VaultEnvProvider> Providers;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &VaultEnvView::Enabled),
                           json::F("principal", &VaultEnvView::Principal),
                           json::F("secrets", &VaultEnvView::Secrets), json::F("sets", &VaultEnvView::Sets),
                           json::F("providers", &VaultEnvView::Providers));
  }
};

// One revealed secret value.
struct NamedValue {
  std::string Name;   // NOLINT(readability-identifier-naming)
  std::string Value;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &NamedValue::Name), json::F("value", &NamedValue::Value));
  }
};

// One vault entry visible to this identity.
struct VaultSecret {
  std::string ID;          // NOLINT(readability-identifier-naming)
  std::string Name;        // NOLINT(readability-identifier-naming)
  std::string Kind;        // NOLINT(readability-identifier-naming)
  std::string ScopeType;   // NOLINT(readability-identifier-naming)
  bool CanManage = false;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &VaultSecret::ID), json::F("name", &VaultSecret::Name),
                           json::F("kind", &VaultSecret::Kind), json::F("scopeType", &VaultSecret::ScopeType),
                           json::F("canManage", &VaultSecret::CanManage));
  }
};

struct Owner {
  std::string Name;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() { return json::Fields(json::F("name", &Owner::Name)); }
};

// An agent persona of the organization.
struct Persona {
  std::string ID;           // NOLINT(readability-identifier-naming)
  std::string Handle;       // NOLINT(readability-identifier-naming)
  std::string DisplayName;  // NOLINT(readability-identifier-naming)
  std::string About;        // NOLINT(readability-identifier-naming)
  api::Owner Owner;         // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Persona::ID), json::F("handle", &Persona::Handle),
                           json::F("displayName", &Persona::DisplayName), json::F("about", &Persona::About),
                           json::F("owner", &Persona::Owner));
  }
};

struct Author {
  std::string ID;    // NOLINT(readability-identifier-naming)
  std::string Name;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Author::ID), json::F("name", &Author::Name));
  }
};

struct Bot {
  std::string PersonaID;    // NOLINT(readability-identifier-naming)
  std::string Handle;       // NOLINT(readability-identifier-naming)
  std::string DisplayName;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("personaId", &Bot::PersonaID), json::F("handle", &Bot::Handle),
                           json::F("displayName", &Bot::DisplayName));
  }
};

// One message of a conversation.
struct Message {
  std::string ID;          // NOLINT(readability-identifier-naming)
  int64_t Seq = 0;         // increasing within the conversation  NOLINT(readability-identifier-naming)
  std::string Body;        // NOLINT(readability-identifier-naming)
  std::string CreatedAt;   // NOLINT(readability-identifier-naming)
  std::string EditedAt;    // NOLINT(readability-identifier-naming)
  std::string DeletedAt;   // non-empty for a deleted message  NOLINT(readability-identifier-naming)
  bool ViaAPIKey = false;  // NOLINT(readability-identifier-naming)
  std::string ClientMsg;   // the sender's own id of the message  NOLINT(readability-identifier-naming)
  std::optional<api::Author> Author;  // NOLINT(readability-identifier-naming)
  // Set when a persona wrote it.
  std::optional<api::Bot> Bot;  // NOLINT(readability-identifier-naming)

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
  std::string ID;         // NOLINT(readability-identifier-naming)
  int64_t Number = 0;     // NOLINT(readability-identifier-naming)
  std::string Title;      // NOLINT(readability-identifier-naming)
  std::string Status;     // NOLINT(readability-identifier-naming)
  std::string ProjectID;  // NOLINT(readability-identifier-naming)
  std::string Desc;       // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &Issue::ID), json::F("number", &Issue::Number),
                           json::F("title", &Issue::Title), json::F("status", &Issue::Status),
                           json::F("projectId", &Issue::ProjectID), json::F("description", &Issue::Desc));
  }
};

}  // namespace hv::cli::api
