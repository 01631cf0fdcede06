// The command words' entry points, for the table in commands.cpp and for
// tests.
#pragma once

#include <string>
#include <vector>

#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

Result<int> cmdWhoami(const rt::ContextPtr& ctx, App& app);  // NOLINT(readability-identifier-naming)
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> cmdLogin(const rt::ContextPtr& ctx, cli::IO& io, const std::vector<std::string>& args);
Result<int> CmdLogout(cli::IO& io);
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> cmdData(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& words);
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> cmdSecrets(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args);
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> cmdRun(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args);
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> cmdEnv(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args);

// A 404 of the vault-env endpoints as the service's vault_env_off; any
// other error unchanged.
Error vaultEnvErr(const Error& err);  // NOLINT(readability-identifier-naming)
// The name as one shell word: quoted when it holds a blank, a tab, a
// quote, "$", a backquote or a backslash.
std::string quoteIfNeeded(std::string_view name);  // NOLINT(readability-identifier-naming)
// One line of `havelo env` for format "sh" or "powershell", without the
// line feed.
// NOLINTNEXTLINE(readability-identifier-naming)
std::string exportLine(std::string_view format, std::string_view name, std::string_view value);

// The organization a new login acts for: wanted when the credential
// reaches it, else the only one it reaches.
// NOLINTNEXTLINE(readability-identifier-naming)
Result<std::string> pickOrg(const rt::ContextPtr& ctx, const api::Client& client, const std::string& wanted);

}  // namespace hv::cli
