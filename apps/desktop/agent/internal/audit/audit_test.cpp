#include "apps/desktop/agent/internal/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::audit {
namespace {

using testsupport::TempDir;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string data = fs::ReadFile(path).value_or("");
  for (size_t pos = 0, nl; (nl = data.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(data.substr(pos, nl - pos));
  }
  return out;
}

// Checks a line the way an outside reader would: its hash is the SHA-256
// of the line with the hash's digits taken out. Returns the hash.
std::string CheckLineHash(const std::string& line) {
  const std::string tail = "\"}";
  const std::string key = "\"hash\":\"";
  EXPECT_GE(line.size(), key.size() + 64 + tail.size());
  if (line.size() < key.size() + 64 + tail.size()) return "";
  const size_t digits = line.size() - tail.size() - 64;
  EXPECT_EQ(line.substr(digits - key.size(), key.size()), key) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  const std::string hash = line.substr(digits, 64);
  const std::string unhashed = line.substr(0, digits) + tail;
  EXPECT_EQ(crypto::HexEncode(crypto::Sha256(unhashed)), hash) << line;
  return hash;
}

// Walks lines across files: hashes hold, each prev names the line before
// and seq rises by one. Returns the last hash.
std::string CheckChain(const std::vector<std::string>& lines, std::string prev, uint64_t firstSeq) {
  uint64_t seq = firstSeq;
  for (const std::string& line : lines) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v.has_value()) return "";
    EXPECT_EQ(v->Find("prev")->Text(), prev) << line;
    EXPECT_EQ(v->Find("seq")->Text(), std::to_string(seq)) << line;
    prev = CheckLineHash(line);
    seq++;
  }
  return prev;
}

std::unique_ptr<Log> MustOpen(const std::string& path, const redact::Redactor* red, Options opts = {}) {
  auto log = Log::Open(path, red, opts);
  EXPECT_TRUE(log.has_value()) << (log.has_value() ? "" : log.error().Message());
  return log.has_value() ? std::move(*log) : nullptr;
}

TEST(AuditLog, LineByteForByte) {
  TempDir dir;
  rt::FakeClock clock(rt::WallTime(std::chrono::seconds(1704067200)) + std::chrono::nanoseconds(123400000));
  auto log = MustOpen(dir.Join("audit.jsonl"), nullptr, Options{&clock});
  ASSERT_TRUE(log);
  Record rec;
  rec.seq = 99;
  rec.ts = "1999-01-01T00:00:00Z";
  rec.prev = "caller";
  rec.hash = "caller";
  rec.kind = "elevate.<run>";
  rec.actor = "owner (this computer)";
  rec.args = {{"z", "a&b"}, {"a", "1"}, {"M", "\xff"}};
  rec.detail = "line\xe2\x80\xa8sep\xe2\x80\xa9para";
  rec.undo = Undo{};
  auto got = log->Append(rec);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string unhashed =
      R"j({"seq":1,"ts":"2024-01-01T00:00:00.1234Z","kind":"elevate.\u003crun\u003e","actor":"owner (this computer)",)j"
      R"j("args":{"M":"\ufffd","a":"1","z":"a\u0026b"},"detail":"line\u2028sep\u2029para","undo":{"op":""},)j"
      R"j("prev":"","hash":""})j";
  const std::string hash = crypto::HexEncode(crypto::Sha256(unhashed));
  EXPECT_EQ(*fs::ReadFile(log->Path()), unhashed.substr(0, unhashed.size() - 2) + hash + "\"}\n");
  EXPECT_EQ(got->seq, 1u);
  EXPECT_EQ(got->ts, "2024-01-01T00:00:00.1234Z");
  EXPECT_EQ(got->prev, "");
  EXPECT_EQ(got->hash, hash);
  auto info = fs::Stat(log->Path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Perm(), 0600u);

  // Whole seconds drop the fraction; an undo's args and the op show up.
  clock.Set(rt::WallTime(std::chrono::seconds(1704067201)));
  Record second;
  second.kind = "k";
  second.op = "hosts.write";
  second.undo = Undo{"hosts.restore", {{"backup", "b1"}}};
  ASSERT_TRUE(log->Append(second).has_value());
  const std::string line2 = Lines(log->Path()).at(1);
  EXPECT_EQ(line2.substr(0, line2.size() - 66),
            R"j({"seq":2,"ts":"2024-01-01T00:00:01Z","kind":"k","op":"hosts.write",)j"
            R"j("undo":{"op":"hosts.restore","args":{"backup":"b1"}},"prev":")j" + hash + R"j(","hash":")j");
}

TEST(AuditLog, RedactsTextsAndArgValuesBeforeHashing) {
  TempDir dir;
  redact::Redactor red;
  red.Add("super-secret-token");
  auto log = MustOpen(dir.Join("audit.jsonl"), &red);
  ASSERT_TRUE(log);
  Record rec;
  rec.kind = "enroll.fail";
  rec.actor = "super-secret-token";
  rec.detail = "refused password=hunter2 with super-secret-token";
  rec.result = "Bearer abcdefghijk";
  rec.args = {{"token=abcdefgh", "super-secret-token"}};
  rec.undo = Undo{"token=abcdefgh", {{"k", "super-secret-token"}}};
  auto got = log->Append(rec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->actor, "[REDACTED]");
  EXPECT_EQ(got->detail, "refused password=[REDACTED] with [REDACTED]");
  EXPECT_EQ(got->result, "Bearer [REDACTED]");
  EXPECT_EQ(got->args, (std::map<std::string, std::string>{{"token=abcdefgh", "[REDACTED]"}}));
  EXPECT_EQ(got->undo->op, "token=abcdefgh");
  EXPECT_EQ(got->undo->args.at("k"), "[REDACTED]");
  const std::string line = Lines(log->Path()).at(0);
  EXPECT_EQ(line.find("super-secret-token"), std::string::npos);
  EXPECT_EQ(CheckLineHash(line), got->hash);
}

TEST(AuditLog, RotatesAndTheChainRunsOnAcrossFiles) {
  TempDir dir;
  const std::string path = dir.Join("audit.jsonl");
  auto log = MustOpen(path, nullptr, Options{nullptr, 64 * 1024});
  ASSERT_TRUE(log);
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; i++) {
    Record rec;
    rec.kind = "test.record";
    rec.detail = "record number " + std::to_string(i);
    ASSERT_TRUE(log->Append(rec).has_value()) << i;
  }
  // Two generations at most; the older one was rotated at the threshold.
  EXPECT_EQ(*fs::ReadDirNames(dir.Path()), (std::vector<std::string>{"audit.jsonl", "audit.jsonl.1"}));
  EXPECT_GE(fs::Stat(path + ".1")->size, 64 * 1024);
  const auto older = Lines(path + ".1");
  const auto current = Lines(path);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(older.size() + current.size() <= static_cast<size_t>(kRecords), true);
  // The older file starts mid-chain: take its first prev on trust, check
  // everything after it, through the rotation into the current file.
  auto first = json::Parse(older.front());
  ASSERT_TRUE(first.has_value());
  const uint64_t firstSeq = std::stoull(std::string(first->Find("seq")->Text()));
  const std::string end = CheckChain(older, std::string(first->Find("prev")->Text()), firstSeq);
  const std::string last = CheckChain(current, end, firstSeq + older.size());
  EXPECT_EQ(firstSeq + older.size() + current.size() - 1, static_cast<uint64_t>(kRecords));

  // A garbage line without its newline, then a restart: the chain goes on
  // from the last good line and the new record is a line of its own.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string garbage = R"j({"seq":99999,"ts":"2024-01-01T00:00:00Z","kind":"cut sh)j";
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  log = MustOpen(path, nullptr);  // the usual threshold: no rotation now
  ASSERT_TRUE(log);
  Record rec;
  rec.kind = "after.restart";
  auto got = log->Append(rec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->seq, static_cast<uint64_t>(kRecords + 1));
  EXPECT_EQ(got->prev, last);
  auto tail = log->Tail(2);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ(tail->at(0).seq, static_cast<uint64_t>(kRecords));
  EXPECT_EQ(tail->at(1).kind, "after.restart");
  const auto lines = Lines(path);
  EXPECT_EQ(CheckLineHash(lines.back()), got->hash);
}

TEST(AuditLog, RotatesAtTheThresholdNotBefore) {
  TempDir dir;
  const std::string path = dir.Join("audit.jsonl");
  Record rec;
  rec.kind = "k";
  ASSERT_TRUE(MustOpen(path, nullptr)->Append(rec).has_value());
  const int64_t one = fs::Stat(path)->size;
  // One byte under the threshold: no rotation.
  ASSERT_TRUE(MustOpen(path, nullptr, Options{nullptr, one + 1})->Append(rec).has_value());
  EXPECT_FALSE(fs::Stat(path + ".1").has_value());
  const std::string second = CheckLineHash(Lines(path).at(1));
  // Exactly at the threshold: the file moves aside first.
  const int64_t two = fs::Stat(path)->size;
  auto third = MustOpen(path, nullptr, Options{nullptr, two})->Append(rec);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(Lines(path + ".1").size(), 2u);
  EXPECT_EQ(Lines(path).size(), 1u);
  EXPECT_EQ(third->seq, 3u);
  EXPECT_EQ(third->prev, second);
}

TEST(AuditLog, RecoverySkipsBadLinesAndStopsAtAnOverlongOne) {
  TempDir dir;
  const std::string path = dir.Join("audit.jsonl");
  auto log = MustOpen(path, nullptr);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(log->Append(Record{.kind = "k"}).has_value());
  const auto good = Lines(path);
  const std::string hash2 = CheckLineHash(good[1]);
  // The third line is rewritten with a time that is no time, then come a
  // line of exactly 1 MiB, a copy of line 3 with its time mended (seq 3),
  // a line over 1 MiB and a further good-looking line.
  std::string badTime = good[2];
  const size_t ts = badTime.find("\"ts\":\"") + 6;
  badTime.replace(ts, badTime.find('"', ts) - ts, "yesterday");
  // The record a log opened over `data` appends next.
  auto nextAfter = [&](const std::string& data) {
    EXPECT_TRUE(fs::WriteFileAtomic(path, data, 0600).has_value());
    log = MustOpen(path, nullptr);
    return log->Append(Record{.kind = "k"});
  };
  auto next = nextAfter(good[0] + "\n" + good[1] + "\n" + badTime + "\n" + std::string(kMaxLineBytes, 'x') + "\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 3u);
  EXPECT_EQ(next->prev, hash2);

  next = nextAfter(good[0] + "\n" + std::string(kMaxLineBytes + 1, 'x') + "\n" + good[1] + "\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 2u);
  EXPECT_EQ(next->prev, CheckLineHash(good[0]));

  // Nothing the log wrote itself is this long: the reading stops at the
  // cap, and the line beyond it is not looked at.
  std::string data = good[0] + "\n";
  while (data.size() <= kMaxReadBytes) data += std::string(64 << 10, 'x') + "\n";
  next = nextAfter(data + good[1] + "\n");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 2u);
  EXPECT_EQ(next->prev, CheckLineHash(good[0]));
}

// What nobody wrote in the log's place on purpose, found at open or put
// there while the log is in use: nothing waits on it, follows it or reads
// it without end. Open fails on it; an append or a read fails at once and
// moves nothing; a file only too large opens and is moved aside by the
// next append.
TEST(AuditLog, OnlyARegularFileIsReadOrAppendedTo) {
  struct Case {
    const char* standIn;
    // Each error, "PATH" standing for the path; empty: it succeeds.
    std::string open, append, tail;
  } cases[] = {
      {"a fifo", "audit: open: read PATH: not a regular file",
       "audit: open for append: open PATH: not a regular file", "audit: read: read PATH: not a regular file"},
      {"a link to /dev/zero", "audit: open: open PATH: refusing to follow a symbolic link",
       "audit: open for append: open PATH: refusing to follow a symbolic link",
       "audit: read: open PATH: refusing to follow a symbolic link"},
      {"200 MB", "", "", "audit: read: read PATH: file exceeds 10485760 bytes"},
      {"a folder", "audit: open: read PATH: not a regular file",
       "audit: open for append: open PATH: not a regular file", "audit: read: read PATH: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standIn);
    auto k = testsupport::StandInNamed(c.standIn);
    ASSERT_TRUE(k);
    TempDir dir;
    const std::string path = dir.Join("audit.jsonl");
    auto want = [&](std::string text) {
      if (!text.empty()) text.replace(text.find("PATH"), 4, path);
      return text;
    };
    auto errOf = [](const auto& r) { return r.has_value() ? std::string() : r.error().Message(); };

    // Found at open.
    ASSERT_TRUE(k->make(path));
    auto opened = Log::Open(path, nullptr);
    EXPECT_EQ(errOf(opened), want(c.open));
    if (opened.has_value()) {
      EXPECT_EQ(errOf((*opened)->Tail(0)), want(c.tail));
      auto first = (*opened)->Append(Record{.kind = "k"});
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      EXPECT_EQ(first->seq, 1u);
      EXPECT_EQ(first->prev, "");
      EXPECT_EQ(fs::Stat(path + ".1")->size, int64_t{200} << 20);
      EXPECT_EQ((*opened)->Tail(0)->size(), 1u);
    }

    // Put there while the log is in use.
    ASSERT_TRUE(fs::RemoveAll(dir.Path()).has_value());
    ASSERT_TRUE(fs::MkdirPrivate(dir.Path()).has_value());
    auto log = MustOpen(path, nullptr);
    ASSERT_TRUE(log);
    auto first = log->Append(Record{.kind = "k"});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(fs::Remove(path).has_value());
    ASSERT_TRUE(k->make(path));
    EXPECT_EQ(errOf(log->Tail(0)), want(c.tail));
    auto appended = log->Append(Record{.kind = "k"});
    EXPECT_EQ(errOf(appended), want(c.append));
    if (!appended.has_value()) {
      ASSERT_TRUE(fs::RemoveAll(path).has_value());
      appended = log->Append(Record{.kind = "k"});
      ASSERT_TRUE(appended.has_value()) << appended.error().Message();
    }
    EXPECT_EQ(appended->seq, 2u);
    EXPECT_EQ(appended->prev, first->hash);
  }
}

// The largest file the log writes itself, just under the rotation size
// and then one line of the longest that recovery reads, is read whole.
TEST(AuditLog, TailReadsTheLargestFileTheLogWrites) {
  TempDir dir;
  const std::string path = dir.Join("audit.jsonl");
  ASSERT_TRUE(fs::WriteFileAtomic(path, std::string(kRotateSize - 2, 'x') + "\n", 0600).has_value());
  auto log = MustOpen(path, nullptr);
  ASSERT_TRUE(log);
  Record rec{.kind = "k"};
  rec.detail = std::string(kMaxLineBytes - 200, 'd');
  auto big = log->Append(rec);
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(fs::Stat(path)->size, kRotateSize + int64_t{kMaxLineBytes} - 200);
  auto tail = log->Tail(0);
  ASSERT_TRUE(tail.has_value()) << tail.error().Message();
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ(tail->at(0).hash, big->hash);
}

// A failed append writes nothing and moves nothing: once the cause is
// gone, the next record takes the same sequence number and previous hash.
TEST(AuditLog, FailedAppendsMoveNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> breakIt, mend;
    std::string wantPrefix;  // after the path
  };
  const std::vector<Case> cases = {
      {"rotation cannot replace a folder that holds something",
       [](const std::string& path) {
         ASSERT_EQ(::mkdir((path + ".1").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((path + ".1/x").c_str(), 0700), 0);
       },
       [](const std::string& path) { ASSERT_TRUE(fs::RemoveAll(path + ".1").has_value()); },
       "audit: rotate: rename "},
      {"a folder stands where the file goes",
       [](const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       [](const std::string& path) {
         ASSERT_TRUE(fs::Remove(path).has_value());
         ASSERT_EQ(::rename((path + ".old").c_str(), path.c_str()), 0);
       },
       "audit: open for append: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("audit.jsonl");
    // Rotation is due at every append, but it has nothing to break until
    // .1 is in the way; the second case never rotates.
    auto log = MustOpen(path, nullptr, Options{nullptr, c.wantPrefix.find("rotate") != std::string::npos ? 1 : kRotateSize});
    ASSERT_TRUE(log);
    auto first = log->Append(Record{.kind = "k"});
    ASSERT_TRUE(first.has_value());
    c.breakIt(path);
    auto failed = log->Append(Record{.kind = "k"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message().rfind(c.wantPrefix + path + ": ", 0), 0u) << failed.error().Message();
    c.mend(path);
    EXPECT_EQ(Lines(path).size(), 1u);  // nothing was written
    auto again = log->Append(Record{.kind = "k"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seq, 2u);
    EXPECT_EQ(again->prev, first->hash);
  }
}

TEST(AuditLog, ReadAndOpenFailures) {
  TempDir dir;
  const std::string path = dir.Join("audit.jsonl");
  auto log = MustOpen(path, nullptr);
  ASSERT_TRUE(log);
  ASSERT_TRUE(fs::Remove(path).has_value());
  auto tail = log->Tail(0);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error().Message(), "audit: read: open " + path + ": no such file or directory");

  auto missingDir = Log::Open(dir.Join("missing/audit.jsonl"), nullptr);
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().Message(),
            "audit: open: open " + dir.Join("missing/audit.jsonl") + ": no such file or directory");
}

TEST(AuditLog, TailCounts) {
  TempDir dir;
  auto log = MustOpen(dir.Join("audit.jsonl"), nullptr);
  ASSERT_TRUE(log);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(log->Append(Record{.kind = "k" + std::to_string(i)}).has_value());
  struct Case {
    int n;
    size_t want;
  };
  for (const Case& c : {Case{0, 2}, Case{-1, 2}, Case{3, 2}, Case{2, 2}, Case{1, 1}}) {
    auto got = log->Tail(c.n);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.want) << c.n;
    EXPECT_EQ(got->back().kind, "k1");
  }
}

TEST(AuditLog, ConcurrentAppendsStayInOrder) {
  TempDir dir;
  auto log = MustOpen(dir.Join("audit.jsonl"), nullptr);
  ASSERT_TRUE(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) EXPECT_TRUE(log->Append(Record{.kind = "k"}).has_value());
    });
  }
  for (auto& t : threads) t.join();
  CheckChain(Lines(log->Path()), "", 1);
  EXPECT_EQ(Lines(log->Path()).size(), 100u);
}

}  // namespace
}  // namespace hv::agentd::audit
