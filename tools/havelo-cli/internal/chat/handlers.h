// The slash commands' handlers: what a slash command the chat screen read
// does, answered as an Output for the screen to show. They list and switch
// personas and reload history through the engine, and list vault secret
// names, custom data, tickets, desktop hand-offs and follow-ups through the
// service. Every failure becomes a line of text; nothing a slash command
// does is sent to the persona.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/chat/engine.h"
#include "tools/havelo-cli/internal/chat/slash.h"

namespace hv::cli::chat {

// Names as the chat's records and steps are known across the client.

// The answer of one slash command.
struct Output {
  // What to show; may be empty.
  std::string Text;  // NOLINT(readability-identifier-naming)
  // Clear the conversation view.
  bool Clear = false;  // NOLINT(readability-identifier-naming)
  // Leave the chat.
  bool Exit = false;  // NOLINT(readability-identifier-naming)
  // Start the in-chat sign-in.
  bool Login = false;  // NOLINT(readability-identifier-naming)
  // Messages to show as the thread's history (after /resume and a switch).
  std::vector<api::Message> Messages;  // NOLINT(readability-identifier-naming)
  // The persona now current, after a switch.
  std::optional<api::Persona> Persona;  // NOLINT(readability-identifier-naming)
};

struct Handlers {
  std::shared_ptr<chat::Engine> Engine;  // NOLINT(readability-identifier-naming)
  // The identity line; may be absent.
  std::function<std::string(const rt::ContextPtr&)> Whoami;  // NOLINT(readability-identifier-naming)

  // Carries out the command. The engine's client and organization are read
  // once at the start, so a sign-in that replaces them meanwhile does not
  // mix two identities in one command. Never fails as a whole.
  Output Run(const rt::ContextPtr& ctx, const Slash& slash) const;
};

// The line for a failed command: by the HTTP status of the service's error
// anywhere in the chain, the persona-identity error's own text, or what +
// ": " + the error's text.
std::string explain(const Error& err, std::string_view what);  // NOLINT(readability-identifier-naming)

// JSON re-indented with two blanks per level (other bytes as they are),
// cut to maxLines lines plus a line that counts the lines left out.
std::string pretty(std::string_view json, size_t maxLines);  // NOLINT(readability-identifier-naming)

}  // namespace hv::cli::chat
