#include "tools/havelo-machine/internal/sysinfo/executors.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "testing/support/call_log.h"
#include "tools/havelo-machine/internal/desktop/fake.h"
#include "tools/havelo-machine/internal/kinds/kinds.h"

namespace hv::machine::sysinfo {
namespace {

// A host around one fake desktop that records what executors ask of it,
// in order.
class TestHost final : public SystemHost {
 public:
  std::shared_ptr<desktop::FakeDesktop> desk = std::make_shared<desktop::FakeDesktop>();
  std::optional<Error> notifyFails;

  Result<std::shared_ptr<desktop::Desktop>> Desktop() override {
    return std::shared_ptr<desktop::Desktop>(desk);
  }
  void ResetInput() override { Note("reset"); }
  Status Notify(std::string_view title, std::string_view message) override {
    Note("notice " + std::string(title) + ": " + std::string(message));
    if (notifyFails) return *notifyFails;
    return Ok();
  }

  std::vector<std::string> Asked() { return asked_.All(); }

 private:
  void Note(std::string what) { asked_.Note(std::move(what)); }
  testsupport::CallLog asked_;
};

struct Registered {
  std::vector<std::string> wol;

  // The system family, run on `host`.
  kinds::Registry On(SystemHost& host) {
    kinds::Registry reg = std::move(*kinds::Registry::New());
    SystemTools tools;
    tools.wol = [this](std::string_view mac, std::string_view broadcast) -> Status {
      wol.push_back(std::string(mac) + " " + std::string(broadcast));
      if (mac.starts_with("ff")) return Errorf("sendto: network is unreachable");
      return Ok();
    };
    EXPECT_TRUE(RegisterSystem(reg, host, tools).has_value());
    return reg;
  }

  // The result as posted, without seq and duration.
  std::string Run(SystemHost& host, std::string kind, std::string args) {
    const kinds::Registry reg = On(host);
    const kinds::Row* row = reg.Find(kind);
    EXPECT_NE(row, nullptr) << kind;
    if (row == nullptr) return "";
    auto decoded = row->decode(kind, args);
    EXPECT_TRUE(decoded.has_value()) << kind << " " << args;
    if (!decoded.has_value()) return "";
    protocol::Command cmd;
    cmd.kind = kind;
    std::string out = json::Encode(row->Execute(rt::Background(), cmd, *decoded));
    // {"seq":0,...,"durationMs":0}
    return out.substr(9, out.size() - 9 - 16);
  }
};

TEST(Executors, SystemKinds) {
  Registered r;
  TestHost host;
  EXPECT_EQ(r.Run(host, "notify_human", R"({"title":"Build","message":"done"})"),
            R"("status":"ok","result":{"shown":true})");
  // The input is released before the notice shows.
  EXPECT_EQ(host.Asked(), (std::vector<std::string>{"reset", "notice Build: done"}));
  host.notifyFails = Errorf("too many desktop notices in flight; this one was dropped");
  EXPECT_EQ(
      r.Run(host, "notify_human", R"({"title":"t","message":""})"),
      R"("status":"error","error":{"code":"notify_failed","message":"too many desktop notices in flight; this one was dropped"})");

  EXPECT_EQ(r.Run(host, "wol", R"({"mac":"aa:bb:cc:dd:ee:ff","broadcast":"192.168.1.255"})"),
            R"("status":"ok","result":{"sent":true})");
  EXPECT_EQ(r.Run(host, "wol", R"({"mac":"ff:bb:cc:dd:ee:ff"})"),
            R"("status":"error","error":{"code":"wol_failed","message":"sendto: network is unreachable"})");
  EXPECT_EQ(r.wol, (std::vector<std::string>{"aa:bb:cc:dd:ee:ff 192.168.1.255", "ff:bb:cc:dd:ee:ff "}));

  EXPECT_EQ(
      r.Run(host, "connect_session", R"({"sessionId":"00000000-0000-4000-8000-000000000001","mode":"view"})"),
      R"("status":"refused","error":{"code":"connect_unavailable","message":"Havelo Connect is not available )"
      R"(on this server yet; live view uses the control channel"})");

  // The facts carry the lock state the desktop reports.
  host.desk->locked = true;
  const kinds::Registry reg = r.On(host);
  auto row = reg.Find("facts");
  protocol::Command cmd;
  cmd.kind = "facts";
  protocol::CommandResult facts = row->Execute(rt::Background(), cmd, *row->decode("facts", "{}"));
  ASSERT_EQ(facts.status, "ok");
  for (const char* key : {"os", "hostname", "cpu", "memoryBytes", "session", "collectedAt"}) {
    EXPECT_TRUE(facts.result.contains(key)) << key;
  }
  EXPECT_EQ(json::Write(facts.result["session"].Find("locked") ? *facts.result["session"].Find("locked")
                                                               : json::Value()),
            "true");
}

}  // namespace
}  // namespace hv::machine::sysinfo
