// The privacy permission methods against a stand-in for Havelo Remote: a
// script that records its arguments and prints what the case gives it.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "apps/desktop/agent/internal/permissions/permissions.h"

namespace hv::agentd::host::hosttest {
namespace {

using hv::wire::deskhost::IPCError;

// Runs the permission methods through the host's dispatcher with a shell script in the helper's
// place, then compares the arguments the script saw and the answer or IPC error that came back.
// The fixture's constructor puts the bridge into the configuration before a test makes its host.
// The script itself is written later, just before a call, because the bridge looks for the program
// when it is called. The table walks the stages of one call in order, and two further tests cover
// a helper that hangs and one that is absent.
constexpr std::string_view kAllGranted =
    R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted",)"
    R"("automation":"denied","full-disk-access":"not-required","input-monitoring":"unknown",)"
    R"("screen-recording":"granted"}})";

// An answer padded with white space to exactly `size` bytes.
std::string Padded(size_t size) {
  std::string s(kAllGranted);
  // White space after a JSON value is legal, so the padded text stays valid JSON and only its size
  // can decide the outcome. A size below the length of kAllGranted would cut the text instead; the
  // callers pass 8192 and 8193.
  s.resize(size, ' ');
  return s;
}

class PermissionsTest : public HostTest {
 protected:
  // Make reads cfg_, so the bridge has to be in place before a test calls it.
  PermissionsTest() {
    permissions::BridgeOptions opts;
    opts.program = Helper();
    // The limit holds for the table's scripts too, so each of them must end within 2 seconds.
    opts.limit = 2s;  // the hung helper's case waits this long
    cfg_.remotePermissions = permissions::HelperBridge(opts);
  }

  // The space in the name means that the cases also need the path to be started as one word.
  std::string Helper() const { return dir_.Join("Havelo Remote"); }
  // The stand-in: records its arguments, then runs `body`.
  void WriteHelper(const std::string& body) const {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run. The echo joins the arguments with single spaces and
    // ends them with a newline.
    std::ofstream(Helper()) << "#!/bin/sh\necho \"$@\" > '" << dir_.Join("args") << "'\n" << body << "\n";
    ::chmod(Helper().c_str(), 0755);
  }
  // The output goes through a file and cat, so its quotes, newlines and 8193 bytes need no
  // escaping in the shell script.
  void Answer(const std::string& output) const {
    std::ofstream(dir_.Join("answer.json")) << output;
    WriteHelper("cat '" + dir_.Join("answer.json") + "'");
  }

  // The peer is built by hand and the context has no deadline, so the bridge's own limit is the
  // one that ends a slow helper.
  static Result<json::Value> Call(Host& h, const std::string& method, std::string_view params) {
    ipc::Peer owner;
    owner.role = ipc::Role::Owner;
    return h.Dispatch().Handle(rt::Background(), owner, method, params);
  }
};

// The stage that fails shows in the code: bad_request before the helper runs, permission_failed
// for its run, its size and its parsing, then helper_identity and helper_status. Some rows break
// two rules to fix the order. The one with com.havelo.desktop.Remote also lacks its permissions
// but reports the identity, and the one with "Granted" also lacks screen-recording, which is
// reported first.
TEST_F(PermissionsTest, ChecksParamsHelperAndAnswerInOrder) {
  auto h = Make();
  ASSERT_TRUE(h);

  // The encoded answer is compared with this text byte for byte, so it has no white space and
  // camera stands at its alphabetical place among the permissions.
  const std::string withExtra = R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted",)"
                                R"("automation":"denied","camera":"granted","full-disk-access":"not-required",)"
                                R"("input-monitoring":"unknown","screen-recording":"granted"}})";
  const struct {
    std::string name;
    std::string method, params;
    std::string output;      // what the helper prints (when `script` is empty)
    std::string script;      // or the helper's own body
    std::string wantArgs;    // the helper's arguments; empty: not run
    std::string wantCode;    // empty: success
    std::string wantMessage; // or its prefix, with `prefixOnly`
    // Needed where the answer differs from the helper's bytes: the padding is gone after parsing,
    // and BundleId comes back as bundleId.
    std::string wantResult;  // on success; empty: `output` as it is
    // For messages whose tail, such as the type named after "cannot unmarshal number into", the
    // case leaves open.
    bool prefixOnly = false;
  } cases[] = {
      {"status", "permissions.status", "", std::string(kAllGranted), "", "--permission status"},
      {"status with an empty id", "permissions.status", R"({"id":""})", std::string(kAllGranted), "",
       "--permission status"},
      {"status with an id", "permissions.status", R"({"id":"screen-recording"})", std::string(kAllGranted), "", "",
       "bad_request", "status accepts no permission ID"},
      {"request", "permissions.request", R"({"id":"accessibility"})", std::string(kAllGranted), "",
       "--permission accessibility"},
      {"request in another case", "permissions.request", R"({"id":"Accessibility"})", std::string(kAllGranted),
       "", "", "bad_request", "unknown OS permission"},
      {"request without id", "permissions.request", "", std::string(kAllGranted), "", "", "bad_request",
       "unknown OS permission"},
      {"an unknown key", "permissions.status", R"({"ids":""})", std::string(kAllGranted), "", "", "bad_request",
       "json: unknown field \"ids\""},
      {"id not a text", "permissions.request", R"({"id":1})", std::string(kAllGranted), "", "", "bad_request",
       "json: cannot unmarshal number into", "", true},
      {"an extra permission is passed on", "permissions.status", "", withExtra, "", "--permission status"},
      {"8192 bytes", "permissions.status", "", Padded(8192), "", "--permission status", "", "",
       std::string(kAllGranted)},
      {"8193 bytes", "permissions.status", "", Padded(8193), "", "--permission status", "permission_failed",
       "oversized helper permission response"},
      {"bundleId with a capital B", "permissions.status", "",
       R"({"BundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted","automation":"denied",)"
       R"("full-disk-access":"not-required","input-monitoring":"unknown","screen-recording":"granted"}})",
       "", "--permission status", "", "", std::string(kAllGranted)},
      {"bundleId in another case", "permissions.status", "",
       R"({"bundleId":"com.havelo.desktop.Remote","permissions":{}})", "", "--permission status",
       "helper_identity", "permission status is not from Havelo Remote"},
      {"automation missing", "permissions.status", "",
       R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted",)"
       R"("full-disk-access":"granted","input-monitoring":"granted","screen-recording":"granted"}})",
       "", "--permission status", "helper_status", "invalid automation permission status"},
      {"a status word in another case", "permissions.status", "",
       R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"Granted"}})", "",
       "--permission status", "helper_status", "invalid screen-recording permission status"},
      {"no permissions at all", "permissions.status", "", R"({"bundleId":"com.havelo.desktop.remote"})", "",
       "--permission status", "helper_status", "invalid screen-recording permission status"},
      {"not JSON", "permissions.status", "", "granted\n", "", "--permission status", "permission_failed",
       "invalid character", "", true},
      {"a wrong type", "permissions.status", "", R"({"bundleId":"com.havelo.desktop.remote","permissions":[]})",
       "", "--permission status", "permission_failed", "json: cannot unmarshal array into", "", true},
      {"exit status 2", "permissions.request", R"({"id":"automation"})", "", "exit 2", "--permission automation",
       "permission_failed", "Havelo Remote permission probe: exit status 2"},
      // Far more than a pipe holds: the rest is read and dropped, so the
      // helper ends and the answer is the size, not the time limit.
      {"a megabyte", "permissions.status", "", "", "head -c 1048576 /dev/zero | tr '\\0' ' '",
       "--permission status", "permission_failed", "oversized helper permission response"},
  };
  // One host serves all the rows; just the script and its files change between calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.Join("args").c_str());
    if (c.script.empty()) {
      Answer(c.output);
    } else {
      WriteHelper(c.script);
    }
    auto got = Call(*h, c.method, c.params);
    // The old record was unlinked before the call, so empty text here means that the script did
    // not run for this row. The newline is the one echo adds.
    EXPECT_EQ(Slurp(dir_.Join("args")), c.wantArgs.empty() ? "" : c.wantArgs + "\n");
    if (c.wantCode.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(json::Encode(*got), c.wantResult.empty() ? c.output : c.wantResult);
      continue;
    }
    ASSERT_FALSE(got);
    const IPCError* e = As<IPCError>(got.error());
    // The checks below dereference e, which is null for an error of another type, so the test has
    // to stop here.
    ASSERT_NE(e, nullptr) << got.error().Message();
    EXPECT_EQ(e->code, c.wantCode);
    if (c.prefixOnly) {
      // Searching backwards from position 0 can match at the very start alone, which makes this a
      // prefix test.
      EXPECT_EQ(e->message.rfind(c.wantMessage, 0), 0u) << e->message;
    } else {
      EXPECT_EQ(e->message, c.wantMessage);
    }
  }
}

TEST_F(PermissionsTest, AHungHelperIsKilledAtTheLimit) {
  auto h = Make();
  ASSERT_TRUE(h);
  // With exec the sleep takes over the shell's process, so killing that process ends the sleep. As
  // a child of the shell it could live on and keep the output pipe open.
  WriteHelper("exec sleep 60");
  // This is real time, not the fixture's clock, since the helper is a real process.
  const auto start = std::chrono::steady_clock::now();
  auto got = Call(*h, "permissions.status", "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  const IPCError* e = As<IPCError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "permission_failed");
  EXPECT_EQ(e->message.rfind("Havelo Remote permission probe: ", 0), 0u) << e->message;
  // The lower bound equals the bridge's limit and rules out an early failure. The upper one leaves
  // room for a slow machine but is well below the 60 seconds of the sleep.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
}

// The two situations have different codes: a bridge whose program cannot be started gives
// permission_failed, and a host without a bridge gives helper_unavailable.
TEST_F(PermissionsTest, AMissingHelperFailsAndNoBridgeIsUnavailable) {
  auto h = Make();
  ASSERT_TRUE(h);
  auto got = Call(*h, "permissions.status", "");  // no helper written
  ASSERT_FALSE(got);
  const IPCError* e = As<IPCError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "permission_failed");
  EXPECT_EQ(e->message.rfind("Havelo Remote permission probe: ", 0), 0u) << e->message;

  // The host made above already has its bridge, so the change needs a second Make to show.
  cfg_.remotePermissions = nullptr;
  auto bare = Make();
  ASSERT_TRUE(bare);
  for (const auto& [method, params] : {std::pair{"permissions.status", ""},
                                       std::pair{"permissions.request", R"({"id":"automation"})"}}) {
    auto r = Call(*bare, method, params);
    ASSERT_FALSE(r);
    e = As<IPCError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "helper_unavailable");
    EXPECT_EQ(e->message, "Havelo Remote permission service is unavailable in this build");
  }
  // The parameters are checked before the missing bridge.
  for (const auto& [method, params] : {std::pair{"permissions.status", R"({"id":"automation"})"},
                                       std::pair{"permissions.request", R"({"id":"camera"})"}}) {
    auto r = Call(*bare, method, params);
    ASSERT_FALSE(r);
    e = As<IPCError>(r.error());
    ASSERT_NE(e, nullptr);
    // Both calls carry an ID their method refuses. With the checks the other way round they would
    // answer helper_unavailable, like the loop above.
    EXPECT_EQ(e->code, "bad_request") << method;
  }
}

}  // namespace
}  // namespace hv::agentd::host::hosttest
