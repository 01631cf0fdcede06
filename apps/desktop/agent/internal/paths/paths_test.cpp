#include "apps/desktop/agent/internal/paths/paths.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::paths {
namespace {

using testsupport::TempDir;

Environment FakeEnv(std::map<std::string, std::string> vars, std::string accountHome = "",
                    uint32_t uid = 501, std::string sid = "") {
  Environment env;
  env.vars.getenv = [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  env.vars.accountHome = [accountHome] { return accountHome; };
  env.uid = uid;
  env.userSID = std::move(sid);
  return env;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// An override value whose socket path H/run/agentd.sock is `n` bytes.
std::string HomeForSocketLength(size_t n) { return "/" + Repeat('h', n - 1 - 16); }

std::string ShortName(const std::string& home) {
  return "havelo-agent-" + crypto::HexEncode(crypto::Sha256(home).substr(0, 6));
}

Paths Layout(std::string state, std::string logs, std::string run, std::string bin) {
  Paths p;
  p.stateDir = std::move(state);
  p.logDir = std::move(logs);
  p.runtimeDir = std::move(run);
  p.socket = p.runtimeDir + "/agentd.sock";
  p.binDir = std::move(bin);
  return p;
}

TEST(Paths, LayoutsBySystemAndEnvironment) {
  const std::string h100 = HomeForSocketLength(100);
  const std::string h101 = HomeForSocketLength(101);
  const std::string xdg59 = "/" + Repeat('x', 58);
  const std::string xdg60 = "/" + Repeat('x', 59);
  struct Case {
    std::string name;
    std::string system;
    std::map<std::string, std::string> vars;
    std::string accountHome;
    Paths want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"darwin", "darwin", {{"HOME", "/Users/ann"}}, "",
       Layout("/Users/ann/Library/Application Support/Havelo/agent", "/Users/ann/Library/Logs/Havelo/agent",
              "/Users/ann/Library/Application Support/Havelo/agent/run",
              "/Users/ann/Library/Application Support/Havelo/agent/bin"),
       ""},
      {"darwin home from the account database", "darwin", {}, "/Users/bo",
       Layout("/Users/bo/Library/Application Support/Havelo/agent", "/Users/bo/Library/Logs/Havelo/agent",
              "/Users/bo/Library/Application Support/Havelo/agent/run",
              "/Users/bo/Library/Application Support/Havelo/agent/bin"),
       ""},
      {"linux without XDG", "linux", {{"HOME", "/home/ann/"}}, "",
       Layout("/home/ann/.local/state/havelo-agent", "/home/ann/.local/state/havelo-agent/logs",
              "/home/ann/.local/state/havelo-agent/run", "/home/ann/.local/lib/havelo-agent"),
       ""},
      {"linux with XDG", "linux",
       {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/xs"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "",
       Layout("/xs/havelo-agent", "/xs/havelo-agent/logs", "/run/user/1000/havelo-agent",
              "/home/ann/.local/lib/havelo-agent"),
       ""},
      {"linux empty XDG counts as unset", "linux",
       {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}}, "",
       Layout("/home/ann/.local/state/havelo-agent", "/home/ann/.local/state/havelo-agent/logs",
              "/home/ann/.local/state/havelo-agent/run", "/home/ann/.local/lib/havelo-agent"),
       ""},
      {"netbsd as linux", "netbsd", {{"HOME", "/home/ann"}}, "",
       Layout("/home/ann/.local/state/havelo-agent", "/home/ann/.local/state/havelo-agent/logs",
              "/home/ann/.local/state/havelo-agent/run", "/home/ann/.local/lib/havelo-agent"),
       ""},
      {"no home", "linux", {{"XDG_STATE_HOME", "/xs"}}, "", {}, "paths: no home directory for this user"},
      {"unknown system", "plan9", {{"HOME", "/usr/ann"}}, "", {}, R"(paths: unsupported OS "plan9")"},
      {"override needs no home", "darwin", {{"HAVELO_AGENT_HOME", "/h"}}, "",
       Layout("/h/state", "/h/logs", "/h/run", "/h/bin"), ""},
      {"override for an unknown system", "plan9", {{"HAVELO_AGENT_HOME", "/h"}}, "",
       Layout("/h/state", "/h/logs", "/h/run", "/h/bin"), ""},
      {"override kept relative", "linux", {{"HAVELO_AGENT_HOME", "rel//x/"}, {"HOME", "/home/ann"}}, "",
       Layout("rel/x/state", "rel/x/logs", "rel/x/run", "rel/x/bin"), ""},
      {"empty override counts as unset", "darwin", {{"HAVELO_AGENT_HOME", ""}, {"HOME", "/Users/ann"}}, "",
       Layout("/Users/ann/Library/Application Support/Havelo/agent", "/Users/ann/Library/Logs/Havelo/agent",
              "/Users/ann/Library/Application Support/Havelo/agent/run",
              "/Users/ann/Library/Application Support/Havelo/agent/bin"),
       ""},
      {"socket of 100 bytes stays", "darwin", {{"HAVELO_AGENT_HOME", h100}}, "",
       Layout(h100 + "/state", h100 + "/logs", h100 + "/run", h100 + "/bin"), ""},
      {"socket of 101 bytes moves to /tmp", "darwin", {{"HAVELO_AGENT_HOME", h101}}, "",
       Layout(h101 + "/state", h101 + "/logs", "/tmp/" + ShortName(h101) + "-501", h101 + "/bin"), ""},
      {"XDG_RUNTIME_DIR of 59 bytes is used", "linux",
       {{"HAVELO_AGENT_HOME", h101}, {"XDG_RUNTIME_DIR", xdg59}}, "",
       Layout(h101 + "/state", h101 + "/logs", xdg59 + "/" + ShortName(h101), h101 + "/bin"), ""},
      {"XDG_RUNTIME_DIR of 60 bytes is not", "linux",
       {{"HAVELO_AGENT_HOME", h101}, {"XDG_RUNTIME_DIR", xdg60}}, "",
       Layout(h101 + "/state", h101 + "/logs", "/tmp/" + ShortName(h101) + "-501", h101 + "/bin"), ""},
      {"XDG_RUNTIME_DIR beside a short override is not used", "linux",
       {{"HAVELO_AGENT_HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, "",
       Layout("/h/state", "/h/logs", "/h/run", "/h/bin"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DefaultFor(c.system, FakeEnv(c.vars, c.accountHome));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Paths, ShortRuntimeFolderCarriesThePidFile) {
  const std::string h = HomeForSocketLength(101);
  auto p = DefaultFor("linux", FakeEnv({{"HAVELO_AGENT_HOME", h}}, "", 1000));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PIDFile(), "/tmp/" + ShortName(h) + "-1000/agentd.pid");
  EXPECT_EQ(p->socket, "/tmp/" + ShortName(h) + "-1000/agentd.sock");
  EXPECT_EQ(p->TokenFile(), h + "/state/ipc.token");
}

TEST(Paths, FileNames) {
  Paths p = Layout("/s", "/l", "/r", "/b");
  EXPECT_EQ(p.TokenFile(), "/s/ipc.token");
  EXPECT_EQ(p.AgentTokenFile(), "/s/agent.token");
  EXPECT_EQ(p.StateFile(), "/s/state.json");
  EXPECT_EQ(p.GrantsFile(), "/s/grants.json");
  EXPECT_EQ(p.PipeIDFile(), "/s/pipe.id");
  EXPECT_EQ(p.SecretsDir(), "/s/secrets");
  EXPECT_EQ(p.PIDFile(), "/r/agentd.pid");
  EXPECT_EQ(p.LogFile(), "/l/agentd.log");
  EXPECT_EQ(p.AuditFile(), "/l/audit.jsonl");
  EXPECT_EQ(PipeName("base", "0123"), "base-0123");
}

TEST(Paths, WindowsLayoutsNameThePipeWithItsId) {
  TempDir dir;
  const std::string kPipe = R"(\\.\pipe\havelo-agentd-)";
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string sid;
    std::string stateDir;
    std::string pipeBase;
    std::string runtimeDir;
  };
  const std::string h = dir.Join("home");
  // An override whose socket path would be 101 bytes: the pid file's
  // folder moves as on the other systems.
  const std::string longH = dir.Join(Repeat('h', 101 - 16 - dir.Join("").size()));
  const std::vector<Case> cases = {
      {"default user", {{"LOCALAPPDATA", dir.Join("a")}, {"HOME", "/home/x"}}, "",
       dir.Join("a") + "/Havelo/agent/state", kPipe + "default", dir.Join("a") + "/Havelo/agent/run"},
      {"security identifier", {{"LOCALAPPDATA", dir.Join("b")}, {"HOME", "/home/x"}}, R"(S-1\5/21:7)",
       dir.Join("b") + "/Havelo/agent/state", kPipe + "S-1-5-21-7", dir.Join("b") + "/Havelo/agent/run"},
      {"no LOCALAPPDATA", {{"HOME", dir.Join("c")}}, "",
       dir.Join("c") + "/AppData/Local/Havelo/agent/state", kPipe + "default",
       dir.Join("c") + "/AppData/Local/Havelo/agent/run"},
      {"override", {{"HAVELO_AGENT_HOME", h}}, "S-1",
       h + "/state", kPipe + "t" + crypto::HexEncode(crypto::Sha256(h).substr(0, 8)), h + "/run"},
      {"long override", {{"HAVELO_AGENT_HOME", longH}}, "",
       longH + "/state", kPipe + "t" + crypto::HexEncode(crypto::Sha256(longH).substr(0, 8)),
       "/tmp/" + ShortName(longH) + "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DefaultFor("windows", FakeEnv(c.vars, "", 0, c.sid));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->stateDir, c.stateDir);
    EXPECT_EQ(p->pipeBase, c.pipeBase);
    EXPECT_EQ(p->runtimeDir, c.runtimeDir);
    auto stored = fs::ReadFile(p->PipeIDFile());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(p->socket, c.pipeBase + "-" + stored->substr(0, 32));
    // A second start names the same pipe.
    auto again = DefaultFor("windows", FakeEnv(c.vars, "", 0, c.sid));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->socket, p->socket);
  }
}

uint32_t ModeOf(const std::string& path) {
  auto info = fs::Stat(path);
  return info.has_value() ? info->Perm() : 0;
}

TEST(Paths, EnsureMakesPrivateFoldersAndNarrowsExistingOnes) {
  TempDir dir;
  auto p = DefaultFor("linux", FakeEnv({{"HAVELO_AGENT_HOME", dir.Join("h")}}));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(::mkdir(dir.Join("h").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p->stateDir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(p->stateDir.c_str(), 0755), 0);
  ASSERT_TRUE(p->Ensure().has_value());
  for (const std::string& d : {p->stateDir, p->logDir, p->runtimeDir, p->SecretsDir()}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
  EXPECT_FALSE(fs::Exists(p->binDir));
  EXPECT_EQ(ModeOf(dir.Join("h")), 0755u);  // only the daemon's own folders
}

TEST(Paths, EnsureNamesTheFolderItCouldNotMake) {
  TempDir dir;
  ASSERT_TRUE(fs::WriteFileAtomic(dir.Join("file"), "x", 0600).has_value());
  Paths p = Layout(dir.Join("state"), dir.Join("file") + "/logs", dir.Join("run"), dir.Join("bin"));
  Status st = p.Ensure();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "paths: create " + p.logDir + ": mkdir " + p.logDir + ": not a directory");
  EXPECT_TRUE(fs::Exists(p.stateDir));
  EXPECT_FALSE(fs::Exists(p.runtimeDir));  // the first failure stops the work
}

TEST(PipeID, StoredContent) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string content;
    bool valid;
  };
  const std::vector<Case> cases = {
      {id + "\n", true},           {id + "   ", true},  {" \t" + id + "\r\n", true},
      {id.substr(1) + "\n", false}, {"0123456789ABCDEF0123456789abcdef\n", false},
      {id + "0\n", false},          {"", false},        {id + " x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string file = dir.Join("pipe.id");
    ASSERT_TRUE(fs::WriteFileAtomic(file, c.content, 0600).has_value());
    auto got = PipeID(dir.Path());
    if (c.valid) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, id);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrPipeIDDamaged));
    EXPECT_EQ(got.error().Message(),
              "paths: the agent's pipe id file is damaged; delete it to choose a new pipe name (" + file + ")");
    EXPECT_EQ(*fs::ReadFile(file), c.content);  // never repaired
  }
}

TEST(PipeID, AbsentFileGetsAFreshIdThatStays) {
  TempDir dir;
  const std::string state = dir.Join("a/state");
  auto first = PipeID(state);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(*fs::ReadFile(state + "/pipe.id"), *first + "\n");
  EXPECT_EQ(ModeOf(state + "/pipe.id"), 0600u);
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(*fs::ReadDirNames(state), std::vector<std::string>{"pipe.id"});
  auto second = PipeID(state);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST(PipeID, UnreadableFileIsAReadError) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("pipe.id").c_str(), 0700), 0);
  auto got = PipeID(dir.Path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("paths: read pipe id: read " + dir.Join("pipe.id"), 0), 0u)
      << got.error().Message();
}

// Several processes start at once on a folder with no id; all must end up
// with the one id that was linked first, and no temporary is left.
TEST(PipeID, ConcurrentProcessesSettleOnOneId) {
  constexpr int kProcs = 8;
  for (int round = 0; round < 5; round++) {
    TempDir dir;
    const std::string state = dir.Join("state");
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; i++) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
        auto id = PipeID(state);
        std::string line = (id.has_value() ? *id : "ERR " + id.error().Message()) + "\n";
        // Lines under PIPE_BUF are written whole.
        ssize_t n = ::write(results[1], line.data(), line.size());
        ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 3);
      }
      kids.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    const std::string go(kProcs, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    ::close(start[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    size_t lines = 0;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1, lines++) {
      ids.insert(out.substr(pos, nl - pos));
    }
    EXPECT_EQ(lines, static_cast<size_t>(kProcs));
    ASSERT_EQ(ids.size(), 1u) << out;
    EXPECT_EQ(*ids.begin() + "\n", *fs::ReadFile(state + "/pipe.id"));
    EXPECT_EQ(*fs::ReadDirNames(state), std::vector<std::string>{"pipe.id"});
  }
}

}  // namespace
}  // namespace hv::agentd::paths
