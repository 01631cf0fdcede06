/*
 * Runs Resolve, the login functions and the folder functions against real files, links, pipes and
 * devices, with the environment replaced by a map or a small function. Each test gets its own
 * temporary folder, and EnvOf points HAVELO_CONFIG_DIR into it, so a developer's real login is
 * neither read nor changed. The table tests reduce an outcome to one string, the identity's text
 * with its token or the whole error message, and compare that. Rewording an error therefore fails
 * them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "tools/havelo-cli/internal/identity/identity.h"

namespace hv::cli::identity {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::MkdirTemp("", "identity-test-"); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Answers the full path, ready for a variable or an expected message. A failed write is reported
  // through EXPECT but does not stop the test.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = fs::Join(dir_, name);
    EXPECT_TRUE(fs::WriteFileAtomic(path, content, mode));
    return path;
  }
  // emplace adds the config folder only when the caller passed none of its own. The lambda holds a
  // copy of the map, so the Env stays valid after this method returns.
  Env EnvOf(std::map<std::string, std::string> vars) {
    vars.emplace("HAVELO_CONFIG_DIR", fs::Join(dir_, "config"));
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }
  // Runs several times within one test, so MkdirPrivate has to accept a folder that already
  // exists; the file is replaced, content and mode.
  std::string Credentials(const std::string& content, mode_t mode) {
    EXPECT_TRUE(fs::MkdirPrivate(fs::Join(dir_, "config")));
    return Write("config/credentials.json", content, mode);
  }

  std::string dir_;
};

TEST_F(IdentityTest, ResolveSources) {
  // The blanks and the newline must be trimmed away: the cases expect "file-key".
  std::string key = Write("key", "  file-key\n");
  std::string empty = Write("empty", " \n");
  std::string persona = Write("persona", "persona-key\n");
  std::string missing = fs::Join(dir_, "missing");
  // 65537 bytes, one more than the cap: the smallest content that must be refused.
  std::string huge = Write("huge", std::string(kMaxKeyFile + 1, 'k'));
  // Spelled out instead of taken from the settings, so a changed default shows up here.
  const std::string def = "https://app.havelo.dev";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // identity text and token, or the error
  };
  // Two things are easy to miss. A URL from HAVELO_URL or HAVELO_BASE_URL keeps its trailing "/"
  // for a key file or plain key, while the bridge URL is shortened. And with the persona key
  // HV_BRIDGE_ORG_ID beats HAVELO_ORG_ID ("ob", not "oh"), the reverse of the other sources.
  const Case cases[] = {
      {"file beats plain key",
       {{"HAVELO_API_KEY_FILE", key}, {"HAVELO_API_KEY", "env-key"}},
       "identity{source=file url=" + def + " org= instance=false} file-key"},
      {"empty file is an error even with a plain key",
       {{"HAVELO_API_KEY_FILE", empty}, {"HAVELO_API_KEY", "k"}},
       "the key file " + empty + " is empty"},
      {"unreadable file",
       {{"HAVELO_API_KEY_FILE", missing}},
       "reading the key file: open " + missing + ": no such file or directory"},
      {"key file beyond any key",
       {{"HAVELO_API_KEY_FILE", huge}},
       "the key file " + huge + " is larger than 64 KiB"},
      {"plain key trimmed, org and URL",
       {{"HAVELO_API_KEY", " k1 "}, {"HAVELO_BASE_URL", "https://b/"}, {"HV_BRIDGE_ORG_ID", "o2"}},
       "identity{source=env url=https://b/ org=o2 instance=false} k1"},
      {"blank plain key counts as unset",
       {{"HAVELO_API_KEY", "   "}},
       "not signed in: run `havelo login`, or set "
       "HAVELO_API_KEY_FILE (inside a Vantor instance the box identity is used automatically)"},
      {"plain key inside an instance",
       {{"HAVELO_API_KEY", "k"}, {"HV_PERSONA_KEY_FILE", persona}},
       "identity{source=env url=" + def + " org= instance=true} k"},
      {"instance URL loses /v1/",
       {{"HV_PERSONA_KEY_FILE", persona},
        {"HV_BRIDGE_API_URL", "https://br.test/v1/"},
        {"HV_BRIDGE_ORG_ID", "ob"},
        {"HAVELO_ORG_ID", "oh"}},
       "identity{source=instance url=https://br.test org=ob instance=true} persona-key"},
      // Shortened for the key file too: left as it is, requests would go
      // to .../v1/v1/...
      {"key file with the instance URL",
       {{"HAVELO_API_KEY_FILE", key}, {"HV_BRIDGE_API_URL", "https://br.test/v1/"}},
       "identity{source=file url=https://br.test org= instance=false} file-key"},
      {"HAVELO_URL wins over the instance URL",
       {{"HAVELO_API_KEY_FILE", key},
        {"HAVELO_URL", "https://u.test/"},
        {"HV_BRIDGE_API_URL", "https://br.test/v1"}},
       "identity{source=file url=https://u.test/ org= instance=false} file-key"},
      {"persona key file missing",
       {{"HV_PERSONA_KEY_FILE", missing}},
       "Vantor instance identity: reading the key file: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto id = Resolve(EnvOf(c.env));
    // String leaves the token out, so it is appended here to be compared too.
    std::string got = id ? id->String() + " " + id->Token : id.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(IdentityTest, StoredLogin) {
  auto env = EnvOf({{"HAVELO_URL", "https://override.test"}});
  // Nothing has made the config folder yet: a missing file means "not signed in", not a read
  // error.
  EXPECT_TRUE(Is(Resolve(env).error(), ErrNotSignedIn));

  // The blanks around the token are deliberate: a stored token is used exactly as written, unlike
  // one from a key file.
  const std::string login = R"({"baseUrl":"https://stored.test/","orgId":"o1","token":" t "})";
  struct Case {
    std::string content;
    mode_t mode;
    std::string want;
  };
  std::string path = fs::Join(dir_, "config", "credentials.json");
  const std::string notLogin = path + " is not a havelo login; run `havelo logout` then `havelo login`";
  // One bit for group or others is enough to refuse the file: 0602 & 077 is 02, although nobody
  // else can read it. Content that does not parse and content without a token give the same
  // message.
  const Case cases[] = {
      {login, 0640, path + " is readable by other users (mode 640); run: chmod 600 " + path},
      {login, 0644, path + " is readable by other users (mode 644); run: chmod 600 " + path},
      {login, 0602, path + " is readable by other users (mode 602); run: chmod 600 " + path},
      {login, 0600, "identity{source=login url=https://override.test org=o1 instance=false} \" t \""},
      {"{}", 0600, notLogin},
      {"{not json", 0600, notLogin},
      {R"({"token":""})", 0600, notLogin},
  };
  for (const auto& c : cases) {
    Credentials(c.content, c.mode);
    auto id = Resolve(env);
    std::string got = id ? id->String() + " \"" + id->Token + "\"" : id.error().Message();
    EXPECT_EQ(got, c.want) << c.content << " " << std::oct << c.mode;
  }
  // The stored URL serves when nothing overrides it.
  Credentials(login, 0600);
  EXPECT_EQ(Resolve(EnvOf({}))->BaseURL, "https://stored.test/");

  // Our own file is never read through a link put in its place.
  std::string elsewhere = Write("elsewhere", login);
  // symlink fails when the name exists, so the real file goes first.
  ASSERT_TRUE(fs::Remove(path));
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  auto linked = Resolve(env);
  ASSERT_FALSE(linked);
  // The mode check looks at regular files only, so the link passes it and is refused by the read
  // that follows.
  EXPECT_EQ(linked.error().Message(), "open " + path + ": refusing to follow a symbolic link");
}

// The key files a person names may be a link, a pipe as <(pass show key)
// or /dev/stdin passes a secret that never lands on disk, or a device: each
// is read to its end within the cap; a folder is refused by its name.
TEST_F(IdentityTest, KeyFilesNamedByThePersonMayBePipes) {
  std::string key = Write("key", "linked-key\n");
  std::string link = fs::Join(dir_, "link");
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  std::string folder = fs::Join(dir_, "folder");
  ASSERT_TRUE(fs::MkdirPrivate(folder));
  std::string zero = fs::Join(dir_, "zero");
  // An endless source: the read ends only because the cap stops it.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // A pipe for each of the two variables, written and closed as a shell's
  // <(...) is.
  auto piped = [](const std::string& content) {
    // The content is written before anyone reads, which works because these few bytes fit in the
    // pipe's buffer. Closing the write end is what gives the reader an end of file; without it
    // Resolve would wait forever. The caller owns the returned read end.
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::write(p[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(p[1]);
    return p[0];
  };
  struct Case {
    std::string path;
    std::string want;  // the token, or the error of either variable
  };
  // "pipe" is a marker that the loop replaces with a fresh descriptor's path; the others are used
  // as they stand.
  const Case cases[] = {
      {link, "linked-key"},
      {"pipe", "piped-key"},
      {"/dev/zero", "the key file /dev/zero is larger than 64 KiB"},
      {zero, "the key file " + zero + " is larger than 64 KiB"},
      {"/dev/null", "the key file /dev/null is empty"},
      {folder, "reading the key file: read " + folder + ": is a directory"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Result<Identity>> got;
    for (const char* var : {"HAVELO_API_KEY_FILE", "HV_PERSONA_KEY_FILE"}) {
      // A pipe's bytes can be read once, so each variable gets its own.
      int fd = c.path == "pipe" ? piped(" piped-key\n") : -1;
      std::string path = fd >= 0 ? "/dev/fd/" + std::to_string(fd) : c.path;
      got.emplace(var, Resolve(EnvOf({{var, path}})));
      // Closed only after Resolve has returned, since the /dev/fd path is good only while the
      // descriptor is open.
      if (fd >= 0) ::close(fd);
    }
    const auto& byFile = got.at("HAVELO_API_KEY_FILE");
    const auto& inInstance = got.at("HV_PERSONA_KEY_FILE");
    // Both variables must agree on success or failure; the persona key's error differs only by its
    // prefix.
    if (byFile) {
      EXPECT_EQ(byFile->Token, c.want);
      ASSERT_TRUE(inInstance) << inInstance.error().Message();
      EXPECT_EQ(inInstance->Token, c.want);
    } else {
      EXPECT_EQ(byFile.error().Message(), c.want);
      ASSERT_FALSE(inInstance) << c.path;
      EXPECT_EQ(inInstance.error().Message(), "Vantor instance identity: " + c.want);
    }
  }
}

// credentials.json is the client's own: whatever else stands in its place
// is refused without being followed, waited on or read whole, and the
// refusal names what it is (a link's target's mode says nothing of it).
TEST_F(IdentityTest, WhatStandsInPlaceOfTheStoredLoginIsRefused) {
  auto env = EnvOf({});
  std::string path = fs::Join(dir_, "config", "credentials.json");
  ASSERT_TRUE(fs::MkdirPrivate(fs::Join(dir_, "config")));
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only the lambda,
    // not the test.
    std::function<void()> place;
    std::string want;
  };
  // The fifo has no writer, so a plain blocking open would hang the test instead of failing it.
  // The last case holds 65537 blanks and is refused for its size before any decoding.
  const Case cases[] = {
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "open " + path + ": refusing to follow a symbolic link"},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "read " + path + ": not a regular file"},
      {"a folder", [&] { ASSERT_TRUE(fs::MkdirPrivate(path)); }, "read " + path + ": not a regular file"},
      {"over the cap", [&] { Credentials(std::string(kMaxKeyFile + 1, ' '), 0600); },
       "read " + path + ": file exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case placed, which may be a folder; the first time there is nothing
    // to remove, and that must succeed as well.
    ASSERT_TRUE(fs::RemoveAll(path));
    c.place();
    auto id = Resolve(env);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), c.want) << c.name;
  }
}

TEST_F(IdentityTest, Folders) {
  // EnvOf sets HAVELO_CONFIG_DIR, which ConfigDir prefers to the rest, so only StateDir is checked
  // with this one. The lambda below knows HOME alone and reaches the last fallback of both.
  auto byVar = EnvOf({{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_STATE_HOME", "/x/s"}, {"HOME", "/h"}});
  EXPECT_EQ(StateDir(byVar), "/x/s/havelo");
  auto home = [](std::string_view n) { return n == "HOME" ? std::string("/h") : std::string(); };
  EXPECT_EQ(ConfigDir(home), "/h/.config/havelo");
  EXPECT_EQ(StateDir(home), "/h/.local/state/havelo");
  // Inside an instance the process's own TMPDIR counts, not Env's.
  auto instance = [](std::string_view n) {
    // A value that is not empty is enough to count as an instance; the folder functions never open
    // the file.
    if (n == "HV_PERSONA_KEY_FILE") return std::string("/k");
    if (n == "TMPDIR") return std::string("/not-this");
    return std::string();
  };
  EXPECT_EQ(StateDir(instance), fs::Join(fs::TempDir(), "havelo-" + std::to_string(::getuid())));
}

TEST_F(IdentityTest, SaveLoginAndLogout) {
  auto env = EnvOf({});
  std::string config = fs::Join(dir_, "config");
  auto path = SaveLogin(env, Identity{"https://s.test/", "o1", "tok", "login", false});
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, fs::Join(config, "credentials.json"));
  // Source and InInstance are not stored; Resolve sets them anew.
  EXPECT_EQ(*fs::ReadFile(*path), R"({"baseUrl":"https://s.test/","orgId":"o1","token":"tok"})");
  EXPECT_EQ(fs::Stat(*path)->Perm(), 0600u);
  EXPECT_EQ(fs::Stat(config)->Perm(), 0700u);
  // Exactly one name: the write leaves no temporary file beside the login.
  EXPECT_EQ(*fs::ReadDirNames(config), std::vector<std::string>{"credentials.json"});
  EXPECT_EQ(Resolve(env)->Token, "tok");

  // Replacing keeps one file and its mode.
  ASSERT_TRUE(SaveLogin(env, Identity{"https://s.test/", "o2", "tok2", "login", false}));
  EXPECT_EQ(*fs::ReadDirNames(config), std::vector<std::string>{"credentials.json"});
  EXPECT_EQ(Resolve(env)->OrgID, "o2");

  // The second call finds no file and answers false, which is not an error.
  EXPECT_TRUE(*Logout(env));
  EXPECT_FALSE(*Logout(env));

  // The variable alone causes the refusal; no file /k is needed.
  auto inside = EnvOf({{"HV_PERSONA_KEY_FILE", "/k"}});
  EXPECT_EQ(SaveLogin(inside, Identity{}).error().Message(),
            "inside a Vantor instance a login is kept in memory only (the instance's disk is shared with its "
            "agent)");
}

}  // namespace
}  // namespace hv::cli::identity
