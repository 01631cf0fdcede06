// Version order, release keys and signatures, and installation against the
// service double serving the files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/http/http.h"
#include "base/http/test_server.h"
#include "testing/fake-service/fake_service.h"
#include "testing/support/temp_dir.h"
#include "tools/havelo-machine/internal/protocol/sign.h"
#include "tools/havelo-machine/internal/update/update.h"

namespace hv::machine::update {
namespace {

TEST(Compare, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.2.48", "0.2.47", 1},
      {"v0.2.47", "0.2.47", 0},
      {" 0.2.47\n", "0.2.47", 0},
      {"0.2.47-rc1", "0.2.47", -1},
      {"0.3", "0.2.47", 1},
      {"0.2.47.1", "0.2.47", 1},
      {"0.2", "0.2.0", 0},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"0.2.x", "0.2.0", 0},
      {"0.10.0", "0.9.9", 1},
      {"vv1", "0", 0},  // only one "v" is dropped: "v1" is not a number
      {"1.0.0-rc.2-x", "1.0.0-rc.2", 1},
      {"", "0.0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

std::string B64(std::string_view bytes) { return crypto::Base64Encode(bytes, crypto::Base64::RawURL); }

std::string SignOffer(const crypto::Ed25519KeyPair& key, const Offer& o, std::string_view os = SystemName()) {
  auto priv = crypto::Ed25519LoadPrivateKey(key.privateKey);
  return B64(crypto::Ed25519Sign(*priv, protocol::UpdateCanonical(o.version, os, ArchName(), o.sha256, o.size)));
}

TEST(Keys, SkipsEntriesThatAreNotKeys) {
  const auto a = crypto::Ed25519Generate();
  const auto b = crypto::Ed25519Generate();
  const std::string list = " , not-base64!, " + B64("short") + ",\t" + B64(a.publicKey) + " ," + B64(b.publicKey) +
                           "=," + B64(std::string(33, 'k')) + "," + B64(b.publicKey);
  EXPECT_EQ(Keys(list), (std::vector<std::string>{a.publicKey, b.publicKey}));
  EXPECT_TRUE(Keys("").empty());
  EXPECT_TRUE(Keys().empty());  // this build carries none

  Offer o{"0.2.48", "https://example.com/a", "ABCDEF", 10, ""};
  o.signature = SignOffer(b, o);
  // The malformed entries are skipped; the valid key verifies.
  EXPECT_TRUE(VerifySignature(Keys(list), SystemName(), ArchName(), o).has_value());
  // The URL is not signed; the system name is.
  o.url = "https://elsewhere.example/b";
  EXPECT_TRUE(VerifySignature(Keys(list), SystemName(), ArchName(), o).has_value());
  auto other = VerifySignature(Keys(list), "darwin", ArchName(), o);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "update signature does not verify against any compiled-in release key");
}

class ApplyTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture
  void SetUp() override {
    ASSERT_TRUE(svc.Start().has_value());
    exe = fs::Join(tmp.Path(), "havelo-machine");
    ASSERT_TRUE(fs::WriteFileAtomic(exe, "old program", 0755).has_value());
  }

  // An offer of `bytes` served under `name`, signed by `key`.
  Offer Served(const std::string& name, const std::string& bytes) {
    svc.SetDownload(name, bytes);
    Offer o{"0.2.48", svc.DownloadURL(name), crypto::HexEncode(crypto::Sha256(bytes)),
            static_cast<int64_t>(bytes.size()), ""};
    o.signature = SignOffer(key, o);
    return o;
  }

  Result<Installed> Run(const Offer& o, std::vector<std::string> keys) {
    ApplyRequest req;
    req.running = "0.2.47";
    req.executable = exe;
    req.offer = o;
    req.keys = std::move(keys);
    return Apply(rt::Background(), client, req);
  }

  std::vector<std::string> Names() const {
    auto names = fs::ReadDirNames(tmp.Path());
    return names.value_or(std::vector<std::string>{"<unreadable>"});
  }

  testsupport::TempDir tmp{"hv-update"};
  hv::testing::FakeService svc;
  http::Client client{http::ClientOptions{.followRedirects = true}};
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  std::string exe;
};

TEST_F(ApplyTest, RefusalsLeaveTheExecutableAndNoDownloadFile) {
  const std::string file = "new program";
  struct Case {
    const char* name;
    std::function<void(Offer&, std::vector<std::string>&, ApplyTest&)> change;
    std::string want;
    bool downloads;
  };
  auto resign = [](Offer& o, ApplyTest& t) { o.signature = SignOffer(t.key, o); };
  const Case cases[] = {
      {"not newer", [&](Offer& o, auto&, ApplyTest& t) { o.version = "0.2.47"; resign(o, t); },
       "refusing 0.2.47: not newer than 0.2.47", false},
      {"no key", [](Offer&, auto& keys, ApplyTest&) { keys.clear(); },
       "this build has no release key compiled in; it cannot verify (and so refuses) every update", false},
      {"signature not base64url", [](Offer& o, auto&, ApplyTest&) { o.signature += "+"; },
       "update signature is malformed", false},
      {"signature of 63 bytes", [](Offer& o, auto&, ApplyTest&) { o.signature = B64(std::string(63, 'x')); },
       "update signature is malformed", false},
      {"signed by another key",
       [](Offer& o, auto&, ApplyTest&) { o.signature = SignOffer(crypto::Ed25519Generate(), o); },
       "update signature does not verify against any compiled-in release key", false},
      {"signed for another size", [](Offer& o, auto&, ApplyTest&) { o.size++; },
       "update signature does not verify against any compiled-in release key", false},
      {"size 0", [&](Offer& o, auto&, ApplyTest& t) { o.size = 0; resign(o, t); }, "update size is out of range",
       false},
      {"size 200 MiB + 1", [&](Offer& o, auto&, ApplyTest& t) { o.size = kMaxSize + 1; resign(o, t); },
       "update size is out of range", false},
      {"plain http to another host",
       [](Offer& o, auto&, ApplyTest&) { o.url = "http://example.com/_fake/downloads/f"; },
       "update URL must be https", false},
      {"loopback name with a suffix",
       [](Offer& o, auto&, ApplyTest&) { o.url = "http://localhost.example.com/f"; }, "update URL must be https",
       false},
      {"not a URL", [](Offer& o, auto&, ApplyTest&) { o.url = "::"; }, "update URL must be https", false},
      // Each check comes before the next: the first failing one speaks.
      {"not newer, no key", [](Offer& o, auto& keys, ApplyTest&) { o.version = "0.2.46"; keys.clear(); },
       "refusing 0.2.46: not newer than 0.2.47", false},
      {"size 0, no key", [](Offer& o, auto& keys, ApplyTest&) { o.size = 0; keys.clear(); },
       "this build has no release key compiled in; it cannot verify (and so refuses) every update", false},
      {"size 0, plain http to another host",
       [&](Offer& o, auto&, ApplyTest& t) { o.size = 0; o.url = "http://example.com/f"; resign(o, t); },
       "update size is out of range", false},
      {"status 404", [](Offer& o, auto&, ApplyTest& t) { o.url = t.svc.DownloadURL("missing"); },
       "download: http 404", true},
      {"plain http to localhost is allowed",
       [](Offer& o, auto&, ApplyTest& t) {
         o.url = t.svc.DownloadURL("missing");
         o.url.replace(o.url.find("127.0.0.1"), 9, "localhost");
       },
       "download: http 404", true},
      {"file shorter than signed",
       [&](Offer&, auto&, ApplyTest& t) { t.svc.SetDownload("f", file.substr(1)); },
       "download size 10 does not match the signed size 11", true},
      {"file one byte longer",
       [&](Offer&, auto&, ApplyTest& t) { t.svc.SetDownload("f", file + "!"); },
       "download size 12 does not match the signed size 11", true},
      // The copy stops one byte past the signed size.
      {"file much longer",
       [&](Offer&, auto&, ApplyTest& t) { t.svc.SetDownload("f", file + std::string(100000, '!')); },
       "download size 12 does not match the signed size 11", true},
      {"other content", [&](Offer&, auto&, ApplyTest& t) { t.svc.SetDownload("f", "old program"); },
       "download sha256 does not match the signed sha256", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer o = Served("f", file);
    std::vector<std::string> keys{key.publicKey};
    c.change(o, keys, *this);
    const int before = svc.Downloads();
    auto got = Run(o, keys);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(svc.Downloads() - before, c.downloads ? 1 : 0);
    EXPECT_EQ(fs::ReadFile(exe).value_or(""), "old program");
    EXPECT_EQ(Names(), std::vector<std::string>{"havelo-machine"});
  }
}

TEST_F(ApplyTest, InstallsAndKeepsOnePreviousExecutable) {
  ASSERT_TRUE(fs::WriteFileAtomic(exe + ".old", "older program", 0755).has_value());
  Offer o = Served("f", "new program");
  for (char& ch : o.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The signed text holds the digest in lower case whatever case it came in.
  auto got = Run(o, {crypto::Ed25519Generate().publicKey, key.publicKey});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->from, "0.2.47");
  EXPECT_EQ(got->to, "0.2.48");
  EXPECT_EQ(got->path, exe);
  EXPECT_EQ(got->backup, exe + ".old");
  EXPECT_EQ(fs::ReadFile(exe).value_or(""), "new program");
  EXPECT_EQ(fs::ReadFile(exe + ".old").value_or(""), "old program");
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"havelo-machine", "havelo-machine.old"}));
}

// The download reaches its file as it arrives, hashed on the way: the first
// half is on disk while the server still holds back the second.
TEST_F(ApplyTest, DownloadIsWrittenAsItArrives) {
  const size_t half = 256 << 10;
  const std::string file = std::string(half, 'a') + std::string(half, 'z');
  // The size of the download file beside the executable, 0 while there is none.
  auto onDisk = [this] {
    for (const std::string& name : Names()) {
      if (!name.starts_with(".havelo-machine-new-")) continue;
      auto info = fs::Stat(fs::Join(tmp.Path(), name));
      return info ? info->size : int64_t{0};
    }
    return int64_t{0};
  };
  std::atomic<bool> halfOnDisk{false};
  http::testing::LoopbackServer server;
  server.Routes().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        file.size(), "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(file.data(), half);
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (onDisk() < static_cast<int64_t>(half) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          halfOnDisk = onDisk() >= static_cast<int64_t>(half);
          return sink.write(file.data() + half, file.size() - half);
        });
  });
  ASSERT_TRUE(server.Start());
  Offer o{"0.2.48", server.Url("/f"), crypto::HexEncode(crypto::Sha256(file)),
          static_cast<int64_t>(file.size()), ""};
  o.signature = SignOffer(key, o);
  auto got = Run(o, {key.publicKey});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(halfOnDisk);
  EXPECT_EQ(fs::ReadFile(exe).value_or(""), file);
}

// Only a 200 answer reaches the download file, and a write that fails ends
// the update with its error; either way the executable stays as it was and
// no download file is left. Writes fail here past 1 KiB, as on a full disk.
TEST_F(ApplyTest, FailedWritesAndOtherAnswersLeaveNothing) {
  const std::string file(8 << 10, 'n');
  http::testing::LoopbackServer server;
  server.Routes().Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(file, "application/octet-stream");
  });
  server.Routes().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(file.size(), 'x'), "text/plain");
  });
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* path;
    std::string wantStart, wantEnd;
  };
  const Case cases[] = {
      {"/ok", "write " + fs::Join(tmp.Path(), ".havelo-machine-new-"), ": file too large"},
      {"/missing", "download: http 404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Offer o{"0.2.48", server.Url(c.path), crypto::HexEncode(crypto::Sha256(file)),
            static_cast<int64_t>(file.size()), ""};
    o.signature = SignOffer(key, o);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit small{1 << 10, old.rlim_max};
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto got = Run(o, {key.publicKey});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with(c.wantStart) && msg.ends_with(c.wantEnd)) << msg;
    EXPECT_EQ(fs::ReadFile(exe).value_or(""), "old program");
    EXPECT_EQ(Names(), std::vector<std::string>{"havelo-machine"});
  }
}

}  // namespace
}  // namespace hv::machine::update
