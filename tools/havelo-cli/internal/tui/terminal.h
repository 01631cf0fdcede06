// The chat screen started from the command line: the model for the App's
// identity, the in-chat sign-in, and the run on the terminal.
#pragma once

#include <memory>
#include <mutex>

#include "base/error/error.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/cli/cli.h"
#include "tools/havelo-cli/internal/tui/model.h"

namespace hv::cli::tui {

// The App as the screen's jobs reach it. A job may outlive the screen (its
// results are abandoned), so it takes the App only under the lock and finds
// none once the screen has closed.
class AppLink {
 public:
  explicit AppLink(App& app) : app_(&app) {}
  // Runs fn with the App, or answers false when the screen has closed.
  template <class Fn>
  bool With(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (app_ == nullptr) return false;
    fn(*app_);
    return true;
  }
  // After this no job touches the App; waits for one that does now.
  void Detach() {
    std::lock_guard lock(mu_);
    app_ = nullptr;
  }

 private:
  std::mutex mu_;
  App* app_;
};

// The sign-in of the chat screen: a device code, then the App and the
// engine re-bound to the new credential.
class memoryLogin : public LoginFlow {  // NOLINT(readability-identifier-naming)
 public:
  memoryLogin(std::shared_ptr<AppLink> a, std::shared_ptr<chat::Engine> eng)
      : a_(std::move(a)), eng_(std::move(eng)) {}
  Result<LoginStarted> Start(const rt::ContextPtr& ctx) override;

 private:
  std::shared_ptr<AppLink> a_;
  std::shared_ptr<chat::Engine> eng_;
};

inline constexpr std::string_view kPersonaKeyTooError =
    "that sign-in is a persona key too; sign in as yourself";

// The screen for the App's identity. Errors only without an engine; a
// start-up error of the engine is shown on the screen.
Result<std::unique_ptr<Model>> BuildModel(const rt::ContextPtr& ctx, App& app, std::shared_ptr<AppLink> link);

// The chat on the terminal's alternate screen until it quits, the context
// ends or the process is told to end (all three success).
Status RunTerminal(const rt::ContextPtr& ctx, App& app);

}  // namespace hv::cli::tui
