// The handlers' pieces shared by their source files: one command's view of
// the engine's client and organization, taken once when it starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/havelo-cli/internal/chat/handlers.h"

namespace hv::cli::chat {

// Names as the chat's records and steps are known across the client.

struct boundHandlers {  // NOLINT(readability-identifier-naming)
  const Handlers& h;
  std::shared_ptr<const api::Client> client;
  std::string org;

  Output Persona(const rt::ContextPtr& ctx, std::string_view args) const;
  Output Secrets(const rt::ContextPtr& ctx) const;
  Output Data(const rt::ContextPtr& ctx, std::string_view args) const;
  Output Tickets(const rt::ContextPtr& ctx, std::string_view args) const;
  Output Desktop(const rt::ContextPtr& ctx) const;
  Output Followups(const rt::ContextPtr& ctx) const;
};

// An Output of text alone.
inline Output Say(std::string text) {
  Output out;
  out.Text = std::move(text);
  return out;
}

}  // namespace hv::cli::chat
