/*
 * Tests of the line formats, the two loggers and the opening of log files. The formatting tests
 * compare exact strings from tables, and the logger tests write through real descriptors and read
 * the bytes back. Expected lines can be literal because the destinations here take a clock that
 * returns kT, and tests that print local time pin the zone with ZoneScope first. Files live in a
 * TempDir made per test or per case, so cases do not see each other's logs.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace hv::log {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// 2026-12-14T10:00:00.123456Z
const Time kT = Time(std::chrono::seconds(1797242400)) + 123456us;

// Runs the body with TZ set, then restores the zone.
class ZoneScope {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset then makes the C library take up the new zone. TZ belongs to the whole
  // process, so a scope must not overlap threads that read the environment.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was absent is removed again rather than set to "": an empty TZ means UTC, an absent
  // one means the system's zone.
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to "".
  std::optional<std::string> old_;
};

// An in-memory descriptor standing in for standard error.
class Capture {
 public:
  Capture() : fd_(memfd_create("stderr", MFD_CLOEXEC)) {}
  int Fd() const { return fd_.Get(); }
  // Reads with pread at its own offset, so the descriptor's file position stays at the end of what
  // was written. A test can therefore look at the text, log more and look again.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_.Get(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  // Loggers borrow this descriptor through Destination::stderrFd, so a Capture must outlive their
  // last write.
  fs::Fd fd_;
};

using testsupport::TempDir;

// A file that cannot be opened reads as "", so an empty result does not prove that the file
// exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the full size is on
// disk before File::Open looks at it.
void WriteSize(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(Structured, Quoting) {
  struct Case {
    std::string in, want;
  };
  // The backslash case stays bare since a backslash alone needs no quotes, though inside quotes it
  // would be escaped. A genuine U+FFFD is quoted like an invalid byte, but keeps its own bytes
  // where the invalid one turns into \xff.
  Case cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\t", "\"tab\\t\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"zw\xE2\x80\x8B", "\"zw\\u200b\""},
      {"repl\xEF\xBF\xBD", "\"repl\xEF\xBF\xBD\""},
      {"/path/to:x,y;<z>&", "/path/to:x,y;<z>&"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.want) << c.in;
}

TEST(Structured, Values) {
  Error err = Error("dial tcp: connection refused");
  Sentinel sentinel{"not_paired"};
  std::vector<std::string> list{"a", "b"};
  struct Case {
    gofmt::Arg value;
    std::string want;
  };
  // The largest uint64_t would not survive a signed conversion, 1e6 shows the shortest 'g' form,
  // and the list is quoted because its text "[a b]" holds a space.
  Case cases[] = {
      {true, "true"},
      {-3, "-3"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {2.0, "2"},
      {1500ms, "1.5s"},
      {2us, "2\xC2\xB5s"},
      {err, "\"dial tcp: connection refused\""},
      {sentinel, "not_paired"},
      {list, "\"[a b]\""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want);
}

TEST(Structured, Lines) {
  // Must come before the table: FormatLine runs while the cases are being built, not in the loop
  // below.
  ZoneScope utc("UTC");
  struct Case {
    std::string got, want;
  };
  Error err = Error("boom");
  Case cases[] = {
      {FormatLine(kT, Level::Info, "agent started", {"org", "abc", "n", 3}),
       "time=2026-12-14T10:00:00.123Z level=INFO msg=\"agent started\" org=abc n=3\n"},
      {FormatLine(kT, Level::Warn, "retry", {Attr("after", 2s), "err", err}),
       "time=2026-12-14T10:00:00.123Z level=WARN msg=retry after=2s err=boom\n"},
      {FormatLine(kT, Level::Error, "", {"key with space", ""}),
       "time=2026-12-14T10:00:00.123Z level=ERROR msg=\"\" \"key with space\"=\"\"\n"},
      // A value without a key, and a key without a value.
      {FormatLine(kT, Level::Info, "m", {42, "dangling"}),
       "time=2026-12-14T10:00:00.123Z level=INFO msg=m !BADKEY=42 !BADKEY=dangling\n"},
      {FormatLine(kT, Level::Info, "m", {"k", Attr("a", 1)}),
       "time=2026-12-14T10:00:00.123Z level=INFO msg=m k=\"a=1\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Structured, TimeInLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  };
  // POSIX zone strings give what is added to local time to reach UTC, so "-5:30" lies east and
  // prints +05:30. The last two cases pin rounding down: 1 ms before the epoch is 23:59:59.999 of
  // the day before, and 999999 us stays .999 instead of becoming the next second.
  Case cases[] = {
      {"UTC", kT, "2026-12-14T10:00:00.123Z"},
      {"<+0530>-5:30", kT, "2026-12-14T15:30:00.123+05:30"},
      {"<-03>3", kT, "2026-12-14T07:00:00.123-03:00"},
      {"UTC", Time(std::chrono::seconds(0)) - 1ms, "1969-12-31T23:59:59.999Z"},
      {"UTC", Time(std::chrono::seconds(0)) + 999999us, "1970-01-01T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    // Made anew per case, so each zone is undone before the next one is set.
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
}

TEST(Structured, LoggerWritesStderrThenFile) {
  ZoneScope utc("UTC");
  TempDir dir;
  Capture err;
  auto file = File::Open(dir.Join("agent.log"), kAgentLogLimit);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  Logger log(Destination{err.Fd(), std::move(*file), [] { return kT; }});
  // Debug (-4) is below the default level Info (0), so this line is missing from the expected
  // text.
  log.Debug("hidden", "k", 1);
  log.Info("agent started", "org", "abc", "n", 3);
  // With returns a new logger and leaves log as it was: the Err line below carries no org pair.
  // Both share one destination, so their lines land in call order.
  Logger member = log.With("org", "o 2");
  member.Warn("slow", "took", 1500ms);
  log.Err("done");
  const std::string want =
      "time=2026-12-14T10:00:00.123Z level=INFO msg=\"agent started\" org=abc n=3\n"
      "time=2026-12-14T10:00:00.123Z level=WARN msg=slow org=\"o 2\" took=1.5s\n"
      "time=2026-12-14T10:00:00.123Z level=ERROR msg=done\n";
  EXPECT_EQ(err.Text(), want);
  EXPECT_EQ(ReadAll(dir.Join("agent.log")), want);

  // Either destination may be absent; a default logger writes nowhere.
  Logger stderrOnly(Destination{err.Fd(), nullptr, [] { return kT; }});
  // The same descriptor is used again, so this line follows the three already there.
  stderrOnly.Info("x");
  EXPECT_EQ(err.Text(), want + "time=2026-12-14T10:00:00.123Z level=INFO msg=x\n");
  Logger().Info("nowhere");
}

TEST(Structured, ConcurrentLinesStayWhole) {
  TempDir dir;
  auto file = File::Open(dir.Join("agent.log"), kAgentLogLimit);
  ASSERT_TRUE(file.has_value());
  // The clock is called without the lock that WriteLine takes, so four threads may run it at once;
  // this one just returns a constant.
  Logger log(Destination{-1, std::move(*file), [] { return kT; }});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; log can be a reference since
    // the threads are joined before it goes away.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", "thread", t, "i", i, "pad", std::string(300, 'p'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadAll(dir.Join("agent.log")));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A line mixed with another would lose its "time=" start or its tail of 300 'p's, and a lost
    // or split one would change the count of 4 * 200 = 800.
    ASSERT_EQ(line.rfind("time=", 0), 0u);
    ASSERT_EQ(line.substr(line.size() - 300), std::string(300, 'p'));
  }
  EXPECT_EQ(lines, 800);
}

TEST(Plain, Lines) {
  TempDir dir;
  Capture err;
  // The logs folder does not exist yet; Open creates it.
  auto file = File::Open(dir.Join("logs/agentd.log"), kDaemonLogLimit);
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> seen;
  PlainLogger log(Destination{err.Fd(), std::move(*file), [] { return kT; }},
                  [&](std::string_view line) {
                    seen.emplace_back(line);
                    std::string masked(line);
                    if (size_t at = masked.find("secret123"); at != std::string::npos) {
                      // 9 is the length of "secret123".
                      masked.replace(at, 9, "[REDACTED]");
                    }
                    return masked;
                  });
  log.Print("daemon starting");
  log.Print("already ends\n");
  log.Printf("token %s ok", "secret123");
  // An empty message still gives a line: the prefix with its trailing space, then the newline.
  log.Print("");
  const std::string want =
      "2026/12/14 10:00:00 daemon starting\n"
      "2026/12/14 10:00:00 already ends\n"
      "2026/12/14 10:00:00 token [REDACTED] ok\n"
      "2026/12/14 10:00:00 \n";
  EXPECT_EQ(err.Text(), want);
  EXPECT_EQ(ReadAll(dir.Join("logs/agentd.log")), want);
  // The hook sees whole lines, prefix included.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "2026/12/14 10:00:00 token secret123 ok\n");
  // The length reported is the unmasked one.
  EXPECT_EQ(log.Write("a secret123 b\n"), 14u);
  EXPECT_EQ(ReadAll(dir.Join("logs/agentd.log")), want + "a [REDACTED] b\n");

  // 999 ms after the epoch is still second 0: the fraction is dropped, not rounded.
  EXPECT_EQ(FormatPlainPrefix(Time(std::chrono::seconds(0)) + 999ms), "1970/01/01 00:00:00 ");
}

TEST(Plain, TimeIsUTCWhateverTheZone) {
  ZoneScope zone("<+0530>-5:30");
  EXPECT_EQ(FormatPlainPrefix(kT), "2026/12/14 10:00:00 ");
}

TEST(File, RotationBoundary) {
  struct Case {
    uint64_t limit;
    size_t size;
    bool rotated;
  };
  // The limit is exclusive: a file of exactly 10485760 bytes is kept and appended to, one byte
  // more moves it aside.
  Case cases[] = {
      {kAgentLogLimit, kAgentLogLimit, false},
      {kAgentLogLimit, kAgentLogLimit + 1, true},
      {kDaemonLogLimit, kDaemonLogLimit, false},
      {kDaemonLogLimit, kDaemonLogLimit + 1, true},
      {kDaemonLogLimit, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string path = dir.Join("x.log");
    WriteSize(path, c.size);
    // An older copy is present in each case, so the test sees it replaced on rotation and
    // untouched otherwise.
    std::ofstream(path + ".1") << "older copy";
    auto file = File::Open(path, c.limit);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Write("new\n").has_value());
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(path + ".1"), c.size);
      EXPECT_EQ(ReadAll(path), "new\n");
    } else {
      EXPECT_EQ(ReadAll(path + ".1"), "older copy");
      // The old content plus the 4 bytes of "new\n" shows an append, not a truncation.
      EXPECT_EQ(std::filesystem::file_size(path), c.size + 4);
    }
  }
}

TEST(File, ModesAndFailures) {
  TempDir dir;
  // With no umask the modes seen below are exactly those Open asks for. The mask is process-wide,
  // so it is put back before an assertion can leave the test.
  mode_t old = umask(0);
  auto file = File::Open(dir.Join("a/b/agentd.log"), kDaemonLogLimit);
  umask(old);
  ASSERT_TRUE(file.has_value());
  struct stat st;
  ASSERT_EQ(stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.Join("a/b/agentd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What nobody wrote in a log's place on purpose: the open neither waits on
// it nor writes into a device; a file only too large is moved aside as
// any large log is.
TEST(File, OnlyARegularFileIsOpened) {
  struct Case {
    const char* standIn;
    std::string err;  // "PATH" stands for the path; empty: it opens
  } cases[] = {
      {"a fifo", "open PATH: not a regular file"},
      {"a link to /dev/zero", "open PATH: refusing to follow a symbolic link"},
      {"200 MB", ""},
      {"a folder", "open PATH: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standIn);
    TempDir dir;
    const std::string path = dir.Join("agent.log");
    auto k = testsupport::StandInNamed(c.standIn);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->make(path));
    auto file = File::Open(path, kAgentLogLimit);
    if (!c.err.empty()) {
      ASSERT_FALSE(file.has_value());
      std::string want = c.err;
      // The temporary folder differs per case, so the path is filled in here.
      want.replace(want.find("PATH"), 4, path);
      EXPECT_EQ(file.error().Message(), want);
      // A refused open holds no File, so the write checks below do not apply.
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    ASSERT_TRUE((*file)->Write("new\n").has_value());
    EXPECT_EQ(ReadAll(path), "new\n");
    // 200 << 20 is 209715200 bytes, far above kAgentLogLimit, so the old content must now be in
    // the ".1" copy.
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), uintmax_t{200} << 20);
  }
}

}  // namespace
}  // namespace hv::log
