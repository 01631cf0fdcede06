// Every program of the system asked for help and given bad input: no
// arguments, help requests, unknown words, and each command word with
// missing, malformed and oversized input. One table; every row is a fresh
// process with its own temporary home, a bounded wait, and no crash,
// sanitizer report or hang allowed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"
#include "config/settings.h"
#include "testing/support/temp_dir.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// How an output stream is matched.
struct Text {
  enum class How { Exact, Prefix, Contains, Any } how;
  std::string text;

  bool Matches(const std::string& got) const {
    switch (how) {
      case How::Exact: return got == text;
      case How::Prefix: return got.rfind(text, 0) == 0;
      case How::Contains: return got.find(text) != std::string::npos;
      case How::Any: return true;
    }
    return false;
  }
};
Text Is(std::string s) { return {Text::How::Exact, std::move(s)}; }
Text Starts(std::string s) { return {Text::How::Prefix, std::move(s)}; }
Text Has(std::string s) { return {Text::How::Contains, std::move(s)}; }
const Text kEmpty = Is("");
const Text kAny{Text::How::Any, ""};

struct Row {
  std::string program;  // a key of Program()
  std::vector<std::string> args;
  std::string in;                // standard input; empty is /dev/null
  std::vector<std::string> env;  // laid over the row's base environment
  int exit;
  Text out, err;
  // Run as an ordinary user: as root the row would reach the helper's
  // root-only paths.
  bool asNobody = false;
};

// The largest single argument the kernel passes (MAX_ARG_STRLEN, with its
// NUL): a larger one never reaches a program.
const std::string kBigArg(128 * 1024 - 1, 'a');
const std::string kBigIn((1u << 20) + 1, 'a');
const std::string kBigEnvValue(100000, 'a');

std::string B64URL(const std::string& s) { return crypto::Base64Encode(s, crypto::Base64::RawURL); }

// A native-messaging frame: little-endian length, then the bytes.
std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f{char(n & 255), char(n >> 8 & 255), char(n >> 16 & 255), char(n >> 24 & 255)};
  return f + body;
}

std::string Trace(const Row& r) {
  std::string s = r.program;
  for (const auto& a : r.args) s += " " + (a.size() > 40 ? a.substr(0, 20) + "...(" + std::to_string(a.size()) + ")" : a);
  if (!r.in.empty()) s += " <" + std::to_string(r.in.size()) + " bytes";
  for (const auto& e : r.env) s += " [" + e + "]";
  return s;
}

bool SanitizerReport(const std::string& err) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) return true;
  }
  return false;
}

class ProgramInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(places_.Path().empty());
    closedPort_ = fs::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(closedPort_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(closedPort_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(closedPort_.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closedURL_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // havelo-native works in its own folder (socket and state file):
    // a private copy has neither.
    native_ = Place(HV_HAVELO_NATIVE, "native/havelo-native");
    // Havelo Remote looks four folders up for the desktop bundle: a copy
    // in an empty tree finds none.
    remote_ = Place(HV_HAVELO_REMOTE, "r/Havelo Remote.app/Contents/MacOS/Havelo Remote");
    // loginkeeper inside a bundle with the desktop application's id.
    bundledKeeper_ = Place(HV_LOGINKEEPER, "Havelo.app/Contents/MacOS/loginkeeper");
    ASSERT_TRUE(fs::WriteFileAtomic(places_.Join("Havelo.app/Contents/Info.plist"),
                                    "<plist><dict><key>CFBundleIdentifier</key>"
                                    "<string>com.havelo.quillbrook</string></dict></plist>",
                                    0644));
  }

  std::string Place(const std::string& from, const std::string& rel) {
    std::string to = places_.Join(rel);
    stdfs::create_directories(stdfs::path(to).parent_path());
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
    return to;
  }

  std::string Program(const std::string& key) const {
    static const std::map<std::string, std::string> built = {
        {"havelo-machine", HV_HAVELO_MACHINE}, {"havelo-agentd", HV_HAVELO_AGENTD},
        {"havelo-elevate", HV_HAVELO_ELEVATE}, {"havelo", HV_HAVELO},
        {"loginkeeper", HV_LOGINKEEPER}};
    if (key == "havelo-native") return native_;
    if (key == "havelo-remote") return remote_;
    if (key == "loginkeeper@bundle") return bundledKeeper_;
    return built.at(key);
  }

  // Runs one row with its own home and checks it.
  void Check(const Row& row) {
    SCOPED_TRACE(Trace(row));
    testsupport::TempDir home("program-input");
    ASSERT_FALSE(home.Path().empty());
    const std::string h = home.Path();
    proc::Spec spec;
    spec.program = Program(row.program);
    spec.argv = {spec.program};
    spec.argv.insert(spec.argv.end(), row.args.begin(), row.args.end());
    if (row.asNobody && ::geteuid() == 0) {
      spec.argv.insert(spec.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      spec.program = spec.argv.front();
    }
    spec.dir = h;
    // Nothing of ours: every folder a program may use is in the row's
    // temporary home, the platform programs are the stand-ins, and the
    // service addresses lead nowhere.
    spec.env = {"HOME=" + h,
                "PATH=" HV_FAKES_BIN ":/usr/bin:/bin",
                "TMPDIR=" + h,
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_CACHE_HOME=" + h + "/cache",
                "XDG_RUNTIME_DIR=" + h + "/run",
                "HAVELO_MACHINE_HOME=" + h + "/machine",
                "HAVELO_AGENT_HOME=" + h + "/agent",
                "HAVELO_AGENT_KEYSTORE=file",
                "HV_FAKE_MANAGER_DIR=" + h + "/manager",
                "HAVELO_URL=" + closedURL_,
                "HAVELO_BASE_URL=" + closedURL_};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) spec.env.push_back(std::string(name) + "=" + v);
    }
    spec.env.insert(spec.env.end(), row.env.begin(), row.env.end());

    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 60s);
    auto run = proc::Run(ctx, spec, row.in);
    cancel();
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_FALSE(run->interrupted.has_value()) << "hung: killed after 60 s";
    EXPECT_TRUE(run->state.exited) << run->state.String();
    EXPECT_FALSE(SanitizerReport(run->stdErr)) << run->stdErr;
    EXPECT_EQ(run->state.ExitCode(), row.exit) << "stderr: " << run->stdErr.substr(0, 2000);
    EXPECT_TRUE(row.out.Matches(run->stdOut)) << "stdout: " << run->stdOut.substr(0, 2000);
    EXPECT_TRUE(row.err.Matches(run->stdErr)) << "stderr: " << run->stdErr.substr(0, 2000);
  }

  testsupport::TempDir places_{"program-input-places"};
  // A loopback port bound by us and never listened on: a connection to it
  // is refused at once.
  fs::Fd closedPort_;
  std::string closedURL_;
  std::string native_, remote_, bundledKeeper_;
};

TEST_F(ProgramInput, EveryProgramAnswersHelpAndBadInputAsDocumented) {
  const std::string machineUsage = "havelo-machine — let your Havelo agents use this computer, under your grants.\n\nUsage:\n";
  const std::string agentdUsage =
      "usage: havelo-agentd run|supervise|status|pause|resume|stop-lease|remove|service install|service "
      "uninstall|uninstall [--purge]|paths|methods|version\n";
  const std::string haveloHelp = "havelo: your Havelo organization from the terminal.\n\n";
  const std::string notSignedIn = "havelo: not signed in, or this credential was revoked or expired: ";
  const std::string refused = "native_pairing_refused\n";
  const std::string origin = "chrome-extension://" + std::string(settings::kBrowserExtensionID) + "/";
  const std::string elevate64 = R"({"v":1,"requestId":"","exitCode":64,"output":"",)";
  const std::string noKeeperBundle = "Havelo Remote: Run the service manager from the signed Havelo.app bundle.\n";
  // Canonical in form (15 keys, sorted, compact); its values are checked
  // only against a paired home.
  const std::string transcript =
      R"({"desktopMachineId":"m","desktopNonce":"n","desktopPublicKey":"k","expiresAt":2,"extensionId":"e",)"
      R"("issuedAt":1,"orgId":"o","permitId":"p","profileId":"p","profileNonce":"n","profilePublicKey":"k",)"
      R"("requestedActions":[],"serverOrigin":"s","userId":"u","version":1})";
  const std::vector<std::string> signedIn = {"HAVELO_API_KEY=test-key", "HAVELO_ORG_ID=org-1"};
  const std::string validRequest =
      R"({"v":1,"requestId":"r-1","op":"hosts.flush","args":{},"nonce":"0123456789abcdef0123456789abcdef"})";

  const std::vector<Row> rows = {
      // havelo-machine: the dispatcher.
      {"havelo-machine", {}, "", {}, 2, kEmpty, Starts(machineUsage)},
      {"havelo-machine", {"help"}, "", {}, 0, Starts(machineUsage), kEmpty},
      {"havelo-machine", {"--help"}, "", {}, 0, Starts(machineUsage), kEmpty},
      {"havelo-machine", {"-h", "ignored"}, "", {}, 0, Starts(machineUsage), kEmpty},
      {"havelo-machine", {"version"}, "", {}, 0, Is("havelo-machine 0.2.47 linux/amd64 protocol HVM1\n"), kEmpty},
      {"havelo-machine", {"frobnicate"}, "", {}, 2, kEmpty, Starts("unknown command \"frobnicate\"\n\n" + machineUsage)},
      {"havelo-machine", {"Status"}, "", {}, 2, kEmpty, Starts("unknown command \"Status\"\n\n")},
      {"havelo-machine", {"-json", "status"}, "", {}, 2, kEmpty, Starts("unknown command \"-json\"\n\n")},
      {"havelo-machine", {"--json", "bad\x01word"}, "", {}, 2, kEmpty, Starts("unknown command \"bad\\x01word\"\n\n")},
      {"havelo-machine", {kBigArg}, "", {}, 2, kEmpty, Starts("unknown command \"aaaa")},
      {"havelo-machine", {"version"}, "", {"HAVELO_MACHINE_STORAGE_STDIN=1"}, 1, kEmpty,
       Is("havelo-machine: password machine storage unlock key is missing\n")},
      {"havelo-machine", {"-v"}, std::string(32, 'k') + "rest", {"HAVELO_MACHINE_STORAGE_STDIN=1"}, 0,
       Is("havelo-machine 0.2.47 linux/amd64 protocol HVM1\n"), kEmpty},
      {"havelo-machine", {"--json", "help"}, "short", {"HAVELO_MACHINE_STORAGE_STDIN=1"}, 1,
       Is(R"({"error":{"code":"failed","message":"password machine storage unlock key is missing"}})" "\n"), kEmpty},
      // Option sets that end the program themselves, and those that report.
      {"havelo-machine", {"pair", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-machine", {"pair", "-h"}, "", {}, 0, kEmpty, kAny},
      {"havelo-machine", {"run", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-machine", {"pause", "--reason"}, "", {}, 2, kEmpty, Has("reason")},
      {"havelo-machine", {"resume", "-help"}, "", {}, 0, kEmpty, kAny},
      {"havelo-machine", {"selftest", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-machine", {"update", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-machine", {"service", "install", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-machine", {"policy", "check", "--timeout", "soon"}, "", {}, 2, kEmpty, Has("soon")},
      {"havelo-machine", {"unpair", "--bogus"}, "", {}, 1, kEmpty, Has("havelo-machine: ")},
      {"havelo-machine", {"policy", "revoke", "-h"}, "", {}, 1, kEmpty, Has("havelo-machine: ")},
      {"havelo-machine", {"selftest", "--clipboard", "--hold", "x"}, "", {}, 2, kEmpty, Has("-hold")},
      // Missing and malformed values the commands check themselves.
      {"havelo-machine", {"pair"}, "", {}, 1, kEmpty,
       Is("havelo-machine: --code must be the hvmp_... pairing code from Havelo\n")},
      {"havelo-machine", {"pair", "--code-stdin", "--code", "hvmp_ignored"}, "hvmp_" + kBigIn, {}, 1, kEmpty,
       Is("havelo-machine: --code must be the hvmp_... pairing code from Havelo\n")},
      {"havelo-machine", {"pair", "--code", "hvmp_x", "--mode", "sometimes"}, "", {}, 1, kEmpty,
       Is("havelo-machine: --mode must be attended or unattended\n")},
      {"havelo-machine", {"pair", "--code", "hvmp_x", "--url", "http://127.0.0.1:9"}, "", {}, 1, kEmpty,
       Is("havelo-machine: the Havelo URL must be https:// (got \"http\")\n")},
      {"havelo-machine", {"release"}, "", {}, 3, kEmpty, Starts("havelo-machine: not paired")},
      {"havelo-machine", {"run", "--supervised"}, "", {}, 3, kAny, Has("havelo-machine: not paired")},
      {"havelo-machine", {"update", "--check"}, "", {}, 3, kEmpty, Starts("havelo-machine: not paired")},
      // A state folder that cannot be examined is refused with its reason.
      {"havelo-machine", {"--state-dir", "/dev/null", "status"}, "", {}, 1, kEmpty,
       Is("havelo-machine: lstat /dev/null/password-storage: not a directory\n")},
      {"havelo-machine", {"status"}, "", {"HAVELO_MACHINE_HOME=" + kBigEnvValue}, 1, kEmpty,
       Starts("havelo-machine: lstat ")},
      {"havelo-machine", {"policy", "check", "--"}, "", {}, 5,
       Is(R"({"allowed":false,"argv":null,"reason":"refused by this machine's local policy: empty command","restricted":false})"
          "\n"),
       kEmpty},
      {"havelo-machine", {"policy", "preset"}, "", {}, 1, kEmpty,
       Is("havelo-machine: policy preset qatablet --exchange DIR [--adb PATH] [--adb-port N] [--unattended] [--write]\n")},
      {"havelo-machine", {"policy", "preset", "QATablet"}, "", {}, 1, kEmpty,
       Is("havelo-machine: policy: the exchange folder must be an absolute path\n")},
      {"havelo-machine", {"policy", "preset", "qatablet", "--exchange", "/x", "--adb-port", "70000"}, "", {}, 1, kEmpty,
       Is("havelo-machine: policy: adb server port must be 1-65535\n")},
      {"havelo-machine", {"policy", "preset", "qatablet", "--adb-port", kBigArg}, "", {}, 1, kEmpty,
       Has("\nhavelo-machine: invalid value \"aaaa")},
      {"havelo-machine", {"service"}, "", {}, 1, kEmpty, Is("havelo-machine: service install|uninstall|status\n")},
      {"havelo-machine", {"service", "restart"}, "", {}, 1, kEmpty,
       Is("havelo-machine: unknown service command \"restart\"\n")},
      {"havelo-machine", {"audit", "frob"}, "", {}, 1, kEmpty, Is("havelo-machine: audit verify|path\n")},
      {"havelo-machine", {"--json", "audit"}, "", {}, 1,
       Is(R"({"error":{"code":"failed","message":"audit verify|path"}})" "\n"), kEmpty},
      {"havelo-machine", {"policy", "full-control", "--confirm-stdin"}, kBigIn, {}, 1, kEmpty,
       Starts("havelo-machine: refused: FullControl lets whoever Havelo lets in do anything")},
      {"havelo-machine", {"--json", "status", "--state-dir"}, "", {}, 0, Is("{\"paired\":false}\n"), kEmpty},
      {"havelo-machine", {"--json", "diag"}, "", {}, 3, Starts(R"({"error":{"code":"not_paired",)"), kEmpty},
      {"havelo-machine", {"diag"}, "", {}, 3, kEmpty, Starts("havelo-machine: ")},
      // Enrolment: usage errors before standard input is read.
      {"havelo-machine", {"enroll"}, "", {}, 2, kEmpty,
       Is("havelo-machine: enroll: pass --exchange - and write the one-time secret on stdin (it is never accepted on "
          "the command line)\n")},
      {"havelo-machine", {"enroll", "--exchange=-x"}, "hvmx_", {}, 2, kEmpty,
       Starts("havelo-machine: enroll: pass --exchange -")},
      {"havelo-machine", {"enroll", "--bogus"}, "", {}, 2, kEmpty, Starts("havelo-machine: enroll: ")},
      {"havelo-machine", {"enroll", "-h"}, "", {}, 2, kEmpty, Starts("havelo-machine: enroll: ")},
      {"havelo-machine", {"enroll", "--exchange", "-", "--mode", "sometimes"}, "", {}, 2, kEmpty,
       Is("havelo-machine: enroll: --mode must be attended or unattended\n")},
      {"havelo-machine", {"--json", "enroll", "--exchange", "-"}, "", {}, 2,
       Is(R"({"error":{"code":"bad_secret","message":"enroll: that is not a Havelo enrollment secret"}})" "\n"), kEmpty},
      {"havelo-machine", {"enroll", "--exchange", "-"}, "hvmx_" + std::string(42, 'a') + "\n", {}, 2, kEmpty,
       Is("havelo-machine: enroll: that is not a Havelo enrollment secret\n")},
      {"havelo-machine", {"enroll", "--exchange", "-"}, kBigIn, {}, 2, kEmpty,
       Is("havelo-machine: enroll: that is not a Havelo enrollment secret\n")},
      // The secret follows the storage key: a good one gets as far as the
      // missing device key.
      {"havelo-machine", {"--json", "enroll", "--exchange", "-"}, std::string(32, 'k') + "hvmx_" + std::string(43, 'a') + "\n",
       {"HAVELO_MACHINE_STORAGE_STDIN=1"}, 1, Starts(R"({"error":{"code":"no_identity",)"), kEmpty},
      // Hidden commands that read a payload from standard input.
      {"havelo-machine", {"--json", "browser-pair-sign"}, "", {}, 1,
       Is(R"({"error":{"code":"failed","message":"browser_pair_refused"}})" "\n"), kEmpty},
      {"havelo-machine", {"--json", "browser-pair-sign"}, "{\"version\":1}", {}, 1,
       Is(R"({"error":{"code":"failed","message":"browser_pair_refused"}})" "\n"), kEmpty},
      {"havelo-machine", {"--json", "browser-pair-sign"}, kBigIn, {}, 1,
       Is(R"({"error":{"code":"failed","message":"browser_pair_refused"}})" "\n"), kEmpty},
      {"havelo-machine", {"--json", "browser-pair-sign"}, transcript, {}, 3,
       Starts(R"({"error":{"code":"not_paired",)"), kEmpty},
      {"havelo-machine", {"--json", "browser-pair-sign"}, transcript + "\n", {}, 1,
       Is(R"({"error":{"code":"failed","message":"browser_pair_refused"}})" "\n"), kEmpty},
      {"havelo-machine", {"consent-report"}, "", {}, 1, kEmpty,
       Is("havelo-machine: consent_refused: --machine is required\n")},
      {"havelo-machine", {"consent-answer", "--machine=m1"}, "", {}, 1, kEmpty,
       Is("havelo-machine: consent_refused: invalid arguments\n")},
      {"havelo-machine", {"consent-answer", "--machine"}, "", {}, 1, kEmpty,
       Is("havelo-machine: consent_refused: invalid arguments\n")},
      {"havelo-machine", {"consent-report", "--machine", "m1"}, "{not json", {}, 1, kEmpty,
       Is("havelo-machine: consent_refused\n")},
      {"havelo-machine", {"consent-report", "--machine", "m1"}, kBigIn, {}, 1, kEmpty,
       Is("havelo-machine: consent_refused\n")},
      {"havelo-machine", {"presence", "--machine"}, "", {}, 1, kEmpty,
       Is("havelo-machine: presence_refused: --machine is required\n")},
      {"havelo-machine", {"presence", "--machine", "m1"}, "too short", {}, 1, kEmpty,
       Is("havelo-machine: presence_refused\n")},
      {"havelo-machine", {"presence", "--machine", "m1"}, kBigIn, {}, 1, kEmpty,
       Is("havelo-machine: presence_refused\n")},
      {"havelo-machine", {"browser-files"}, "", {}, 1, kEmpty, Is("havelo-machine: folder_action_refused\n")},
      {"havelo-machine", {"browser-files"}, R"({"root":"/","action":"read","path":"../etc/passwd"})", {}, 1, kEmpty,
       Is("havelo-machine: folder_action_refused\n")},
      {"havelo-machine", {"browser-files"}, kBigIn, {}, 1, kEmpty, Is("havelo-machine: folder_action_refused\n")},

      // havelo-agentd: help is not a command; usage and 64.
      {"havelo-agentd", {}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"--help"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"-h"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"help"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"Run"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {kBigArg}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"_purge-files"}, "", {}, 64, kEmpty, kEmpty},
      {"havelo-agentd", {"version", "extra"}, "", {}, 0, Is("0.2.47\n"), kEmpty},
      {"havelo-agentd", {"methods", "extra"}, "", {}, 0, Starts(R"({"limits":{"maxOrgs":10},"methods":[")"), kEmpty},
      {"havelo-agentd", {"uninstall"}, "", {}, 0, Is("{\"uninstalled\":true}\n"), kEmpty},
      {"havelo-agentd", {"service", "uninstall", "extra"}, "", {}, 0, Is("{\"installed\":false}\n"), kEmpty},
      {"havelo-agentd", {"service"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"service", "restart"}, "", {}, 64, kEmpty, Is(agentdUsage)},
      {"havelo-agentd", {"service", "install", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-agentd", {"run", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-agentd", {"run", "-agent"}, "", {}, 2, kEmpty, Has("agent")},
      {"havelo-agentd", {"run", "-h"}, "", {}, 0, kEmpty, kAny},
      // supervise would restart a run that refuses its options for ever.
      {"havelo-agentd", {"supervise", "--bogus"}, "", {}, 2, kEmpty, Has("bogus")},
      {"havelo-agentd", {"supervise", "-help"}, "", {}, 0, kEmpty, kAny},
      {"havelo-agentd", {"uninstall", "-purge=maybe"}, "", {}, 2, kEmpty, Has("purge")},
      {"havelo-agentd", {"startup", "extra"}, "", {}, 64, kEmpty, kAny},
      {"havelo-agentd", {"startup", "--bogus"}, "", {}, 64, kEmpty, Has("bogus")},
      {"havelo-agentd", {"startup", "-app", "/nonexistent/havelo"}, "", {}, 1, kEmpty, Has("/nonexistent/havelo")},
      {"havelo-agentd", {"status"}, "", {}, 69, kEmpty, Is("havelo-agentd is not running for this user\n")},
      {"havelo-agentd", {"pause", kBigArg}, kBigIn, {}, 69, kEmpty, Is("havelo-agentd is not running for this user\n")},
      // A home too long for a path: the token cannot be read, and it says so.
      {"havelo-agentd", {"status"}, "", {"HAVELO_AGENT_HOME=/" + kBigEnvValue}, 69, kEmpty,
       Starts("havelo-agentd's token could not be read: ")},
      {"havelo-agentd", {"resume"}, "", {}, 69, kEmpty, Is("havelo-agentd is not running for this user\n")},
      {"havelo-agentd", {"stop-lease"}, "", {}, 69, kEmpty, Is("havelo-agentd is not running for this user\n")},
      {"havelo-agentd", {"remove"}, "", {}, 69, kEmpty, Is("havelo-agentd is not running for this user\n")},

      // havelo-elevate: a help request is an argument error; everything
      // else is one response line with exit 0.
      {"havelo-elevate", {}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: request missing or too large"})" "\n"), kEmpty},
      {"havelo-elevate", {"--help"}, "", {}, 64, kEmpty, Starts("havelo-elevate: ")},
      {"havelo-elevate", {"-h"}, "", {}, 64, kEmpty, Starts("havelo-elevate: ")},
      {"havelo-elevate", {"--bogus"}, "", {}, 64, kEmpty, Starts("havelo-elevate: ")},
      {"havelo-elevate", {"--request"}, "", {}, 64, kEmpty, Starts("havelo-elevate: ")},
      {"havelo-elevate", {"--request", "x", "extra"}, "", {}, 64, kEmpty,
       Is("havelo-elevate: unexpected argument \"extra\"\n")},
      {"havelo-elevate", {"--request=x", "--result-pipe", "p"}, "", {}, 64, kEmpty,
       Is("havelo-elevate: --result-pipe is only used on Windows\n")},
      {"havelo-elevate", {"--request", ""}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: request missing or too large"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", std::string(30001, 'A')}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: request missing or too large"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", kBigArg}, kBigIn, {}, 0,
       Is(elevate64 + R"("error":"elevated: request missing or too large"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", "e30="}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: request is not base64url"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", B64URL(R"({"v":1,"mode":"x"})")}, "", {}, 0,
       Starts(elevate64 + R"("error":"elevated: malformed request: )"), kEmpty},
      {"havelo-elevate", {"--request", B64URL(R"({"v":1} {"v":1})")}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: trailing data after request"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", B64URL(R"({"v":2})")}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: request version 2, want 1"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", B64URL(R"({"v":1,"requestId":"r 1","nonce":"00"})")}, "", {}, 0,
       Is(elevate64 + R"("error":"elevated: malformed request id or nonce"})" "\n"), kEmpty},
      {"havelo-elevate", {"--request", B64URL(validRequest)}, "", {}, 0,
       Is(R"({"v":1,"requestId":"r-1","exitCode":77,"output":"","error":"havelo-elevate is not running with administrator rights"})"
          "\n"),
       kEmpty, /*asNobody=*/true},

      // havelo-native: the browser's arguments and frames.
      {"havelo-native", {}, "", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {"--version"}, "", {}, 0, Is("0.2.47\n"), kEmpty},
      {"havelo-native", {"--version", "x"}, "", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {"--help"}, "", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin, "a", "b", "c"}, "", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, Frame("{}"), {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {kBigArg}, "", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, "", {}, 0, kEmpty, kEmpty},
      {"havelo-native", {origin, "ignored", "ignored"}, "", {}, 0, kEmpty, kEmpty},
      {"havelo-native", {origin}, std::string(4, '\0'), {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, "\x01\x40\x00\x00", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, "\xff\xff\xff\xff", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, "\x05\x00", {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, Frame("{\"version\":1,"), {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin}, kBigIn, {}, 1, kEmpty, Is(refused)},
      {"havelo-native", {origin},
       Frame(R"({"version":1,"host":"com.havelo.desktop","kind":"hello","profileId":"","profilePublicKey":""})"), {}, 1,
       kEmpty, Is(refused)},

      // havelo, the terminal client.
      {"havelo", {}, "", {}, 2, kEmpty, Is("havelo: nothing to ask: havelo -p \"your question\"\n")},
      {"havelo", {"--help"}, "", {}, 0, Starts(haveloHelp), kEmpty},
      {"havelo", {"-h"}, "", {}, 0, Starts(haveloHelp), kEmpty},
      {"havelo", {"help", "anything"}, "", {}, 0, Starts(haveloHelp), kEmpty},
      {"havelo", {"--version"}, "", {}, 0, Is("havelo 0.2.47\n"), kEmpty},
      {"havelo", {"version"}, "", {}, 0, Is("havelo 0.2.47\n"), kEmpty},
      {"havelo", {"frobnicate"}, "", {}, 2, kEmpty, Is("havelo: unknown command \"frobnicate\" (havelo --help)\n")},
      {"havelo", {kBigArg}, "", {}, 2, kEmpty, Starts("havelo: unknown command \"aaaa")},
      {"havelo", {"--bogus"}, "", {}, 2, kEmpty, Is("havelo: flag provided but not defined: -bogus\n")},
      {"havelo", {"--timeout", "soon"}, "", {}, 2, kEmpty, Starts("havelo: invalid value \"soon\" for flag -timeout: ")},
      {"havelo", {"--persona"}, "", {}, 2, kEmpty, Is("havelo: flag needs an argument: -persona\n")},
      {"havelo", {"--token=x", "whoami"}, "", {}, 2, kEmpty,
       Is("havelo: refusing --token: argv is visible to other processes and lands in shell history; use a file, stdin "
          "or the environment\n")},
      {"havelo", {"-password", "x"}, "", {}, 2, kEmpty, Starts("havelo: refusing --password: ")},
      {"havelo", {"chat", "one", "two"}, "", {}, 2, kEmpty,
       Is("havelo: unexpected \"one two\" (to ask once: havelo -p \"...\")\n")},
      {"havelo", {"-p", "   "}, "", {}, 2, kEmpty, Is("havelo: nothing to ask: havelo -p \"your question\"\n")},
      {"havelo", {"whoami"}, "", {}, 3, kEmpty, Starts(notSignedIn)},
      {"havelo", {"-p", "question"}, "", {}, 3, kEmpty, Starts(notSignedIn)},
      {"havelo", {}, kBigIn, {}, 3, kEmpty, Starts(notSignedIn)},
      {"havelo", {"whoami"}, "", {"HAVELO_API_KEY=test-key"}, 7, kEmpty, Starts("havelo: network error: ")},
      {"havelo", {"--url", ":::", "whoami"}, "", {"HAVELO_API_KEY=test-key"}, 1, kEmpty, Starts("havelo: parse ")},
      {"havelo", {"login", "--api-key-file", "/nonexistent/key"}, "", {}, 1, kEmpty,
       Is("havelo: open /nonexistent/key: no such file or directory\n")},
      {"havelo", {"whoami"}, "", {"HAVELO_API_KEY_FILE=/" + kBigEnvValue}, 1, kEmpty,
       Starts("havelo: reading the key file: open /aaaa")},
      {"havelo", {"logout"}, "", {}, 0, Is("No stored login.\n"), kEmpty},
      // Signed in to one organization (no request needed before these
      // checks): the command words' own usage errors.
      {"havelo", {"data"}, "", {}, 2, kEmpty,
       Is("havelo: havelo data status | describe DB | query DB SQL [--param JSON]... [--limit N] | rows DB TABLE "
          "[--limit N] | insert DB TABLE < rows.json\n")},
      {"havelo", {"data", "query", "db"}, "", signedIn, 2, kEmpty,
       Is("havelo: havelo data query DB \"SELECT ...\" [--param JSON]...\n")},
      {"havelo", {"data", "rows", "db", "t", "--limit", "x"}, "", signedIn, 2, kEmpty,
       Starts("havelo: invalid value \"x\" for flag -limit: ")},
      {"havelo", {"data", "frob"}, "", signedIn, 2, kEmpty, Is("havelo: unknown data command \"frob\"\n")},
      {"havelo", {"data", "insert", "db", "t"}, "null\n", signedIn, 2, kEmpty, Is("havelo: no rows on stdin\n")},
      {"havelo", {"data", "insert", "db", "t"}, "[1", signedIn, 2, kEmpty,
       Is("havelo: stdin is not a JSON array of rows (or one row object)\n")},
      {"havelo", {"data", "insert", "db", "t"}, kBigIn, signedIn, 2, kEmpty,
       Is("havelo: stdin is not a JSON array of rows (or one row object)\n")},
      {"havelo", {"secrets", "get"}, "", signedIn, 2, kEmpty, Is("havelo: havelo secrets get NAME [--reveal]\n")},
      {"havelo", {"secrets", "set", "NAME", "--kind", "weird"}, "", signedIn, 2, kEmpty,
       Is("havelo: --kind must be password, api_key, file or generic\n")},
      {"havelo", {"secrets", "rm", "NAME"}, kBigIn, signedIn, 2, kEmpty,
       Is("havelo: deleting \"NAME\" needs --yes when stdin is not a terminal\n")},
      {"havelo", {"secrets", "get", "NAME", "--reveal"}, "", signedIn, 2, kEmpty,
       Is("havelo: refusing to print a secret value into a pipe or a file (stdout is not a terminal); use havelo run "
          "--secrets NAME -- CMD\n")},
      {"havelo", {"login", "--bogus"}, "", {}, 2, kEmpty, Is("havelo: flag provided but not defined: -bogus\n")},
      {"havelo", {"secrets"}, "", {}, 2, kEmpty,
       Is("havelo: havelo secrets list | sets | get NAME [--reveal] | set NAME | rm NAME\n")},
      {"havelo", {"secrets", "--help"}, "", {}, 3, kEmpty, Starts(notSignedIn)},
      {"havelo", {"run", "--help"}, "", {}, 2, kEmpty, Is("havelo: flag: help requested\n")},
      {"havelo", {"run", "--secrets", "A"}, "", {}, 2, kEmpty,
       Is("havelo: havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]\n")},
      {"havelo", {"env", "--format", "fish"}, "", {}, 2, kEmpty, Is("havelo: --format sh | powershell\n")},

      // Havelo Remote: only its two documented shapes; everything else 2,
      // silently.
      {"havelo-remote", {"--help"}, "", {}, 2, kEmpty, kEmpty},
      {"havelo-remote", {"--permission"}, "", {}, 2, kEmpty, kEmpty},
      {"havelo-remote", {"--permission", "camera"}, "", {}, 2, kEmpty, kEmpty},
      {"havelo-remote", {"--permission", "Status"}, "", {}, 2, kEmpty, kEmpty},
      {"havelo-remote", {"--permission", kBigArg}, kBigIn, {}, 2, kEmpty, kEmpty},
      {"havelo-remote", {"--permission", "status", "extra"}, "", {}, 2, kEmpty, kEmpty},
      // This system has no privacy checks to report.
      {"havelo-remote", {"--permission", "status"}, "", {}, 1, kEmpty, Is("Havelo Remote: unsupported on this system\n")},
      // No desktop bundle four folders up: the daemon mode ends with 1.
      {"havelo-remote", {}, "", {}, 1, kEmpty, kEmpty},

      // loginkeeper: outside the desktop bundle every word is refused first.
      {"loginkeeper", {}, "", {}, 1, kEmpty, Is(noKeeperBundle)},
      {"loginkeeper", {"--help"}, "", {}, 1, kEmpty, Is(noKeeperBundle)},
      {"loginkeeper", {kBigArg}, kBigIn, {}, 1, kEmpty, Is(noKeeperBundle)},
      // Inside the bundle: this system has no login-item service, so its
      // state is "unknown" and a registration fails.
      {"loginkeeper@bundle", {}, "", {}, 0, Is(R"({"bundleId":"com.havelo.desktop.remote","status":"unknown"})"), kEmpty},
      {"loginkeeper@bundle", {"register"}, "", {}, 1, kEmpty, Is("Havelo Remote: unsupported on this system\n")},
      {"loginkeeper@bundle", {"Register"}, "", {}, 1, kEmpty, Is("Havelo Remote: Unknown service operation.\n")},
      {"loginkeeper@bundle", {"--help"}, "", {}, 1, kEmpty, Is("Havelo Remote: Unknown service operation.\n")},
      {"loginkeeper@bundle", {kBigArg}, "", {}, 1, kEmpty, Is("Havelo Remote: Unknown service operation.\n")},
  };
  // A few rows at a time: each program starts in about half a second
  // under the sanitizers on a loaded machine.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < rows.size();) Check(rows[k]);
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace hv
