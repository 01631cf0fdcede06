/*
 * Walks one IpcServer through its states without serving: before Start, after it and after Close,
 * asking for subscribers and broadcasting in each.
 */
#include "apps/desktop/agent/internal/host/server.h"

#include <gtest/gtest.h>

#include "apps/desktop/agent/internal/host/host.h"
#include "base/fs/fs.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::host {
namespace {

// The services reach the server from other tasks before Run starts it and
// after Run closed it.
TEST(IpcServer, AnswersNothingWhileNoServerRuns) {
  testsupport::TempDir dir{"hv-server"};
  Config cfg;
  cfg.paths.stateDir = dir.Join("state");
  cfg.paths.socket = dir.Join("run/agentd.sock");
  ASSERT_TRUE(fs::MkdirPrivate(cfg.paths.stateDir));
  redact::Redactor redactor;
  IpcServer server;

  EXPECT_EQ(server.Subscribers(""), std::nullopt);
  server.Broadcast("status", "{}");

  auto listener = IpcServer::Claim(cfg);
  ASSERT_TRUE(listener) << listener.error().Message();
  ASSERT_TRUE(server.Start(cfg.paths, redactor, {}));
  // Zero, not nullopt: a server now exists but nobody has subscribed. Callers can tell the two
  // apart.
  EXPECT_EQ(server.Subscribers(""), 0);
  server.Broadcast("status", "{}");

  // Serve was not called, so Close must also cope with a server that never accepted a connection.
  server.Close(*listener);
  EXPECT_EQ(server.Subscribers(""), std::nullopt);
  EXPECT_EQ(server.Subscribers("indicator"), std::nullopt);
  server.Broadcast("status", "{}");
}

}  // namespace
}  // namespace hv::agentd::host
