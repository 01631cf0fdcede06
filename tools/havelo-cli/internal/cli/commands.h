// The command words' entry points, for the table in commands.cpp and for
// tests.
#pragma once

#include <string>
#include <vector>

#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

Result<int> cmdWhoami(const rt::ContextPtr& ctx, App& app);
Result<int> cmdLogin(const rt::ContextPtr& ctx, cli::IO& io, const std::vector<std::string>& args);
Result<int> cmdLogout(cli::IO& io);
Result<int> cmdData(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& words);

// The organization a new login acts for: wanted when the credential
// reaches it, else the only one it reaches.
Result<std::string> pickOrg(const rt::ContextPtr& ctx, const api::Client& client, const std::string& wanted);

}  // namespace hv::cli
