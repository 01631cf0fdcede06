// Fixture and helpers shared by this package's tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/fs/path.h"
#include "tools/havelo-machine/internal/state/state.h"

namespace hv::machine::state::testutil {

// The value of a result that must succeed; a failure names the error.
template <class T>
T Must(Result<T> r) {
  if (!r.has_value()) throw std::runtime_error("unexpected error: " + r.error().Message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::string ErrText(const Status& st) { return st.has_value() ? "<ok>" : st.error().Message(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r.has_value() ? "<ok>" : r.error().Message();
}

inline Environment FakeEnv(std::map<std::string, std::string> vars = {}, int keyFd = -1) {
  fs::Environment e;
  e.getenv = [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  e.accountHome = [] { return std::string("/account/home"); };
  return Environment(std::move(e), keyFd);
}

// A pipe holding `data`, its write end closed: the read end.
inline int PipeWith(const std::string& data) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write pipe");
  }
  ::close(fds[1]);
  return fds[0];
}

// Lowers the soft file-size limit for a scope, so writes past it fail with
// EFBIG (root cannot bypass it, unlike permissions).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t oldHandler_;
};

inline const std::string kOrgA = "0a0a0a0a-1111-4111-8111-aaaaaaaaaaaa";
inline const std::string kOrgB = "0b0b0b0b-2222-4222-8222-bbbbbbbbbbbb";
inline const std::string kOrgC = "0c0c0c0c-3333-4333-8333-cccccccccccc";
inline const std::string kURL = "https://svc.example";

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::Join(::testing::TempDir(), "hvstate.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = fs::Join(root_, "Havelo Machine");
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0700);
    EXPECT_TRUE(fs::RemoveAll(root_).has_value());
  }

  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool Has(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static uint32_t PermOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Every file below dir with its content, by relative path.
  static std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    Collect(dir, "", out);
    return out;
  }
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& [name, data] : Snapshot(dir)) out.insert(name);
    return out;
  }

  Home OpenPlain(const std::string& dir) { return Must(Open(dir, FakeEnv())); }
  Home Primary() { return OpenPlain(dir_); }

  static Config Paired(const std::string& orgId, const std::string& url = kURL) {
    Config c;
    c.url = url;
    c.machineId = "m-" + orgId.substr(0, 8);
    c.orgId = orgId;
    c.name = "bench";
    c.mode = "attended";
    return c;
  }
  // Writes a configuration and token into a home.
  static void Pair(const Home& h, const Config& c, const std::string& token) {
    Must(h.SaveConfig(c));
    Must(h.SaveToken(token));
  }
  // Pairs the primary with kOrgA, listing `others` as members, each with
  // its own configuration and token.
  static void Enroll(const Home& h, const std::vector<std::string>& others) {
    Must(h.LoadOrCreateKey());
    Config c = Paired(kOrgA);
    c.organizations = others;
    Pair(h, c, "tok-primary");
    for (const std::string& id : others) {
      auto member = h.Member(id);
      if (member.has_value()) Pair(*member, Paired(id), "tok-" + id);
    }
  }
  Home Enrolled(const std::vector<std::string>& others) {
    Home h = Primary();
    Enroll(h, others);
    return h;
  }

  std::string root_;
  std::string dir_;

 private:
  static void Collect(const std::string& dir, const std::string& rel,
                      std::map<std::string, std::string>& out) {
    auto names = fs::ReadDirNames(dir);
    if (!names.has_value()) return;
    for (const std::string& n : *names) {
      const std::string path = fs::Join(dir, n);
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      ::lstat(path.c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        Collect(path, r, out);
      } else {
        out[r] = S_ISLNK(st.st_mode) ? "<link>" : Get(path);
      }
    }
  }
};

}  // namespace hv::machine::state::testutil
