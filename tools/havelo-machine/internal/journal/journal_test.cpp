#include "tools/havelo-machine/internal/journal/journal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "tools/havelo-machine/internal/state/state.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"

namespace hv::machine::journal {
namespace {

using protocol::Command;
using protocol::CommandResult;

std::string ID(int n) { return gofmt::Sprintf("00000000-0000-4000-8000-%012d", n); }

Command Cmd(const std::string& id, int64_t seq, const std::string& kind = "screenshot") {
  Command c;
  c.id = id;
  c.seq = seq;
  c.kind = kind;
  return c;
}

CommandResult OkResult(int64_t seq, const std::string& note = "done") {
  CommandResult r;
  r.seq = seq;
  r.status = "ok";
  r.result["note"] = json::Value::String(note);
  r.durationMs = 12;
  return r;
}

std::string Text(const CommandResult& r) { return json::Encode(r); }

std::vector<std::string> Lines(const std::string& path) {
  auto data = fs::ReadFile(path);
  std::vector<std::string> out;
  if (!data) return out;
  std::istringstream in(*data);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void Append(const std::string& path, const std::string& text) {
  auto old = fs::ReadFile(path);
  ASSERT_TRUE(fs::WriteFileAtomic(path, (old ? *old : "") + text, 0600));
}

// A fresh folder, memory-backed when the system has /dev/shm: syncs are
// cheap there, and what these tests check does not depend on them reaching
// a disk (a killed process leaves its writes in the page cache).
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() : TempDir("journal", ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "") {}
};

class JournalTest : public ::testing::Test {
 protected:
  std::string Legacy() const { return fs::Join(dir_.Path(), "journal.jsonl"); }
  std::string Scoped() const { return Legacy() + ".5d41402abc4b2a76b9719d911017c592"; }

  std::unique_ptr<Journal> Open() {
    auto j = OpenMachineJournal(Legacy(), Scoped(), clock_);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : nullptr;
  }

  ScratchDir dir_;
  rt::FakeClock clock_;
};

TEST_F(JournalTest, EmptyJournalOpensAndSyncsTheFirstStart) {
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->LastSeq(), 0);
  EXPECT_FALSE(j->Lookup(ID(1)).exists);
  auto st = fs::Stat(Scoped());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0600u);

  ASSERT_TRUE(j->Start(Cmd(ID(1), 4)));
  EXPECT_EQ(j->LastSeq(), 4);
  // Synced before Start returned: another reader sees the line at once.
  auto lines = Lines(Scoped());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"t\":\"s\""), std::string::npos);
}

// The lines as written, with the local zone's offset in "at".
TEST_F(JournalTest, LineFormat) {
  const char* oldTZ = getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "UTC-2", 1);
  tzset();
  clock_.Set(rt::WallTime(std::chrono::milliseconds(1704067200500)));  // 2024-01-01T00:00:00.5Z

  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Start(Cmd(ID(1), 7, "screenshot")));
  CommandResult r = OkResult(7);
  r.artifactIds = {"a1"};
  ASSERT_TRUE(j->Finish(ID(1), r));
  ASSERT_TRUE(j->Ack(ID(1)));
  ASSERT_TRUE(j->Close());

  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const std::string at = "\"at\":\"2024-01-01T02:00:00.5+02:00\"";
  std::vector<std::string> want = {
      "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"seq\":7,\"kind\":\"screenshot\"," + at + "}",
      "{\"t\":\"r\",\"id\":\"" + ID(1) + "\"," + at +
          ",\"result\":{\"seq\":7,\"status\":\"ok\",\"result\":{\"note\":\"done\"},"
          "\"artifactIds\":[\"a1\"],\"durationMs\":12}}",
      "{\"t\":\"a\",\"id\":\"" + ID(1) + "\"," + at + "}",
  };
  EXPECT_EQ(Lines(Scoped()), want);
}

// What a restart finds after the agent stopped at each point of a
// command's road, and how the journal answers for it.
TEST_F(JournalTest, RestartAfterEachStep) {
  {
    auto j = Open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->Start(Cmd(ID(1), 1)));  // stopped while running
    ASSERT_TRUE(j->Start(Cmd(ID(2), 2)));
    ASSERT_TRUE(j->Finish(ID(2), OkResult(2, "two")));  // stopped before the post
    ASSERT_TRUE(j->Start(Cmd(ID(3), 3)));
    ASSERT_TRUE(j->Finish(ID(3), OkResult(3)));
    ASSERT_TRUE(j->Ack(ID(3)));  // delivered
    ASSERT_TRUE(j->Start(Cmd(std::string(kWatermarkID), 9, std::string(kWatermarkKind))));
    // No Close: the process died.
  }
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->LastSeq(), 9);

  JournalPending p = j->Pending();
  ASSERT_EQ(p.started.size(), 1u);
  EXPECT_EQ(p.started[0].id, ID(1));
  EXPECT_EQ(p.started[0].seq, 1);
  EXPECT_EQ(p.started[0].kind, "screenshot");
  EXPECT_FALSE(p.started[0].process);  // none recorded: answered as interrupted only
  ASSERT_EQ(p.results.size(), 1u);
  EXPECT_EQ(Text(p.results.at(ID(2))), Text(OkResult(2, "two")));

  JournalLookup started = j->Lookup(ID(1));
  EXPECT_TRUE(started.exists);
  EXPECT_FALSE(started.result);
  JournalLookup acked = j->Lookup(ID(3));
  EXPECT_TRUE(acked.exists);
  ASSERT_TRUE(acked.result);
  EXPECT_EQ(Text(*acked.result), Text(OkResult(3)));
}

// Lines that are not records are skipped, wherever they are; the lines
// around them are read normally.
TEST_F(JournalTest, ReadingSkipsWhatIsNotARecord) {
  const std::string good1 = "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"seq\":3,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n";
  const std::string good2 = "{\"t\":\"r\",\"id\":\"" + ID(1) + "\",\"at\":\"2024-01-01T00:00:01Z\",\"result\":{\"seq\":3,\"status\":\"ok\",\"durationMs\":1}}\n";
  const std::vector<std::string> bad = {
      "not json\n",
      "\n",
      "[1,2]\n",
      "null\n",
      "{\"t\":\"s\",\"id\":\"\",\"seq\":50}\n",                          // no id
      "{\"t\":\"s\",\"id\":\"" + ID(2) + "\",\"seq\":\"51\"}\n",        // seq of the wrong type
      "{\"t\":\"s\",\"id\":\"" + ID(3) + "\",\"seq\":1.5}\n",           // not an integer
      "{\"t\":\"s\",\"id\":\"" + ID(4) + "\",\"seq\":52,\"at\":\"yesterday\"}\n",
      "{\"t\":\"r\",\"id\":\"" + ID(5) + "\",\"result\":[]}\n",
      "{\"t\":\"s\",\"id\":\"" + ID(6) + "\",\"seq\":53} trailing\n",
  };
  std::string text = good1;
  for (const auto& b : bad) text += b;
  text += good2;
  text += "{\"t\":\"s\",\"id\":\"" + ID(7) + "\",\"seq\":60,\"ki";  // torn by a crash
  Append(Scoped(), text);

  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->LastSeq(), 3);
  for (int n = 2; n <= 7; ++n) EXPECT_FALSE(j->Lookup(ID(n)).exists) << n;
  JournalLookup one = j->Lookup(ID(1));
  ASSERT_TRUE(one.result);
  EXPECT_EQ(one.result->status, "ok");
  EXPECT_TRUE(j->Pending().started.empty());
  ASSERT_EQ(j->Pending().results.size(), 1u);
}

// The processes of a running command: recorded after its start, read back
// while it has no result, kept by the rewrite until then.
TEST_F(JournalTest, ProcessesOfARunningCommand) {
  const execx::ProcessMark group{4242, 987654, "6f1c", 31337, false};
  const execx::ProcessMark terminal{4300, 987700, "6f1c", 31400, true};
  {
    auto j = Open();
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->Start(Cmd(ID(1), 5, "exec")));
    ASSERT_TRUE(j->RecordProcess(ID(1), group));
    ASSERT_TRUE(j->Start(Cmd(ID(2), 6, "pty_open")));
    ASSERT_TRUE(j->RecordProcess(ID(2), terminal));
    ASSERT_TRUE(j->Finish(ID(2), OkResult(6)));
    ASSERT_TRUE(j->RecordProcess(ID(3), group));  // a command it does not know
    auto lines = Lines(Scoped());
    ASSERT_EQ(lines.size(), 5u);
    auto line = json::Parse(lines[1]);
    ASSERT_TRUE(line.has_value()) << lines[1];
    EXPECT_EQ(line->Find("t")->Text(), "p");
    EXPECT_EQ(line->Find("id")->Text(), ID(1));
    EXPECT_NE(line->Find("at"), nullptr);
    EXPECT_EQ(json::Write(*line->Find("proc")),
              R"({"pgid":4242,"start":987654,"boot":"6f1c","forks":31337})");
    // No Close: the agent died.
  }
  for (int open = 0; open < 2; ++open) {
    auto j = Open();
    ASSERT_TRUE(j);
    JournalPending p = j->Pending();
    ASSERT_EQ(p.started.size(), 1u);
    EXPECT_EQ(p.started[0].id, ID(1));
    ASSERT_TRUE(p.started[0].process);
    EXPECT_EQ(json::Encode(*p.started[0].process), json::Encode(group));
    EXPECT_FALSE(j->Lookup(ID(3)).exists);
  }
  // The finished terminal's record was not written again.
  auto lines = Lines(Scoped());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("\"t\":\"p\"") != std::string::npos; }),
            1);
}

// A record of processes that does not decode is skipped like any other
// line; the command is still answered, as one without processes.
TEST_F(JournalTest, AnUnreadableProcessRecordIsSkipped) {
  Append(Scoped(), "{\"t\":\"s\",\"id\":\"" + ID(1) +
                       "\",\"seq\":3,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n"
                       "{\"t\":\"p\",\"id\":\"" +
                       ID(1) +
                       "\",\"at\":\"2024-01-01T00:00:00Z\",\"proc\":{\"pgid\":\"x\"}}\n"
                       "{\"t\":\"p\",\"id\":\"" +
                       ID(1) + "\",\"at\":\"2024-01-01T00:00:00Z\"}\n");
  auto j = Open();
  ASSERT_TRUE(j);
  JournalPending p = j->Pending();
  ASSERT_EQ(p.started.size(), 1u);
  EXPECT_FALSE(p.started[0].process);
}

// How lines combine into one entry.
TEST_F(JournalTest, LinesOfOneEntry) {
  const std::string id = ID(1);
  Append(Scoped(),
         "{\"t\":\"s\",\"id\":\"" + id + "\",\"seq\":9,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n"
         "{\"t\":\"s\",\"id\":\"" + id + "\",\"seq\":7,\"kind\":\"type\",\"at\":\"2024-01-01T00:00:05Z\"}\n"
         "{\"t\":\"a\",\"id\":\"" + ID(2) + "\",\"at\":\"2024-01-01T00:00:00Z\"}\n"
         "{\"t\":\"x\",\"id\":\"" + ID(3) + "\"}\n"
         "{\"T\":\"r\",\"ID\":\"" + ID(4) + "\",\"result\":{\"seq\":4,\"status\":\"error\"}}\n");
  auto j = Open();
  ASSERT_TRUE(j);
  // Of two starts, the higher sequence number stays.
  JournalPending p = j->Pending();
  ASSERT_EQ(p.started.size(), 2u);  // ID(1), and ID(3) of an unknown letter
  for (const auto& e : p.started) {
    if (e.id == id) {
      EXPECT_EQ(e.seq, 9);
      EXPECT_EQ(e.kind, "exec");
    } else {
      EXPECT_EQ(e.id, ID(3));
      EXPECT_EQ(e.seq, 0);
    }
  }
  EXPECT_EQ(j->LastSeq(), 9);
  // An acknowledgement without a start: known, never pending.
  EXPECT_TRUE(j->Lookup(ID(2)).exists);
  // Keys match in any case; a result without a start is pending with
  // sequence number 0.
  ASSERT_EQ(p.results.size(), 1u);
  EXPECT_EQ(p.results.at(ID(4)).status, "error");
}

TEST_F(JournalTest, OverlongLineFailsTheOpen) {
  Append(Scoped(), "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"kind\":\"" + std::string(size_t{4} << 20, 'x') + "\"}\n");
  auto j = OpenMachineJournal(Legacy(), Scoped(), clock_);
  EXPECT_FALSE(j);
}

// Opens the journal in a child process, so that an open that waits on
// what sits in the file's place holds up the child, not the test: the
// open's error text, "opened", or "no end" when the child had not ended
// within a minute (it is then killed).
std::string OpenInChild(const std::string& legacy, const std::string& scoped) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    rt::FakeClock clock;
    auto j = OpenMachineJournal(legacy, scoped, clock);
    const std::string said = j ? "opened" : j.error().Message();
    (void)fs::WriteAll(ends[1], said, "");
    ::_exit(0);
  }
  ::close(ends[1]);
  fs::Fd out(ends[0]);
  if (pid < 0) return "no child";
  fs::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd p{ended.Get(), POLLIN, 0};
  const bool done = ended && ::poll(&p, 1, 60000) == 1;
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!done) return "no end";
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.Get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  return said;
}

// No whole-file cap, but only a regular file is read: nothing in its place
// makes the open wait or read without end.
TEST_F(JournalTest, OnlyARegularFileIsRead) {
  for (const testsupport::StandIn& k : testsupport::StandIns()) {
    if (k.bySize) continue;
    for (const std::string& path : {Scoped(), Scoped() + ".legacy-1"}) {
      SCOPED_TRACE(std::string(k.name) + " at " + path);
      ASSERT_TRUE(k.make(path));
      EXPECT_EQ(OpenInChild(Legacy(), Scoped()), k.RefusalAt(path));
      ASSERT_TRUE(fs::RemoveAll(path));
    }
  }
}

// The rewrite at open keeps every open entry and the 500 newest
// acknowledged ones, in sequence order, dated at their start.
TEST_F(JournalTest, CompactionKeepsOpenEntriesAndNewestAcknowledged) {
  std::string text;
  auto at = [](int64_t s) { return gotime::FormatRFC3339Nano(gotime::Time::FromUnix(1704067200 + s)); };
  for (int64_t seq = 600; seq >= 1; --seq) {  // written out of order on purpose
    std::string id = ID(static_cast<int>(seq));
    text += "{\"t\":\"s\",\"id\":\"" + id + "\",\"seq\":" + std::to_string(seq) +
            ",\"kind\":\"exec\",\"at\":\"" + at(seq) + "\"}\n";
    text += "{\"t\":\"r\",\"id\":\"" + id + "\",\"at\":\"" + at(seq + 1000) +
            "\",\"result\":{\"seq\":" + std::to_string(seq) + ",\"status\":\"ok\",\"durationMs\":0}}\n";
    text += "{\"t\":\"a\",\"id\":\"" + id + "\",\"at\":\"" + at(seq + 2000) + "\"}\n";
  }
  text += "{\"t\":\"s\",\"id\":\"" + ID(1010) + "\",\"seq\":10,\"kind\":\"exec\",\"at\":\"" + at(10) + "\"}\n";
  text += "{\"t\":\"s\",\"id\":\"" + ID(1020) + "\",\"seq\":20,\"kind\":\"exec\",\"at\":\"" + at(20) + "\"}\n";
  text += "{\"t\":\"r\",\"id\":\"" + ID(1020) + "\",\"at\":\"" + at(21) +
          "\",\"result\":{\"seq\":20,\"status\":\"ok\",\"durationMs\":0}}\n";
  text += "{\"t\":\"s\",\"id\":\"" + ID(1700) + "\",\"seq\":700,\"kind\":\"exec\",\"at\":\"" + at(700) + "\"}\n";
  Append(Scoped(), text);

  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Close());

  std::vector<std::string> want;
  auto line = [&](const char* t, const std::string& id, int64_t seq) {
    std::string s = std::string("{\"t\":\"") + t + "\",\"id\":\"" + id + "\"";
    if (t[0] == 's') {
      s += ",\"seq\":" + std::to_string(seq) + ",\"kind\":\"exec\"";
    }
    s += ",\"at\":\"" + at(seq) + "\"";
    if (t[0] == 'r') s += ",\"result\":{\"seq\":" + std::to_string(seq) + ",\"status\":\"ok\",\"durationMs\":0}";
    return s + "}";
  };
  want.push_back(line("s", ID(1010), 10));
  want.push_back(line("s", ID(1020), 20));
  want.push_back(line("r", ID(1020), 20));
  for (int64_t seq = 101; seq <= 600; ++seq) {
    for (const char* t : {"s", "r", "a"}) want.push_back(line(t, ID(static_cast<int>(seq)), seq));
  }
  want.push_back(line("s", ID(1700), 700));
  EXPECT_EQ(Lines(Scoped()), want);

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LastSeq(), 700);
  EXPECT_FALSE(again->Lookup(ID(100)).exists);
  EXPECT_TRUE(again->Lookup(ID(101)).exists);
  EXPECT_EQ(again->Pending().started.size(), 2u);
}

TEST_F(JournalTest, EntryWithoutStartIsRewrittenWithoutSequence) {
  Append(Scoped(), "{\"t\":\"r\",\"id\":\"" + ID(1) + "\",\"at\":\"2024-01-01T00:00:00Z\",\"result\":{\"seq\":5,\"status\":\"ok\",\"durationMs\":0}}\n");
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Close());
  auto lines = Lines(Scoped());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"at\":\"0001-01-01T00:00:00Z\"}");
}

TEST_F(JournalTest, UnscopedJournalIsAdoptedOnce) {
  Append(Legacy(), "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"seq\":4,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n");
  {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->Lookup(ID(1)).exists);
    EXPECT_EQ(j->LastSeq(), 4);
  }
  EXPECT_FALSE(fs::Exists(Legacy()));
  // A newer unscoped file is left alone once the scoped one exists.
  Append(Legacy(), "{\"t\":\"s\",\"id\":\"" + ID(2) + "\",\"seq\":5,\"at\":\"2024-01-01T00:00:00Z\"}\n");
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->Lookup(ID(2)).exists);
  EXPECT_TRUE(fs::Exists(Legacy()));
}

// Opened by pairing, the journal lies under that pairing's scoped name, so
// another pairing of the same home never reads its lines.
TEST_F(JournalTest, ThePairingNamesTheFile) {
  const std::string url = "https://svc.example/";
  const std::string org = "0a0a0a0a-0000-4000-8000-000000000001";
  Append(Legacy(), "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"seq\":4,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n");
  {
    auto j = OpenMachineJournal(Legacy(), url, org, "m-1", clock_);
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ((*j)->Path(), state::ScopedJournalPath(Legacy(), "https://svc.example", org, "m-1"));
    EXPECT_TRUE((*j)->Lookup(ID(1)).exists);
  }
  struct Case {
    const char* url;
    const char* machine;
    bool sees;
  };
  const Case cases[] = {{"https://svc.example", "m-1", true}, {"https://svc.example", "m-2", false},
                        {"https://other.example", "m-1", false}};
  for (const auto& c : cases) {
    auto j = OpenMachineJournal(Legacy(), c.url, org, c.machine, clock_);
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ((*j)->Lookup(ID(1)).exists, c.sees) << c.url << " " << c.machine;
    EXPECT_EQ((*j)->LastSeq(), c.sees ? 4 : 0) << c.url << " " << c.machine;
  }
}

// Preserved copies are read first, in name order, then the file itself;
// they are never changed.
TEST_F(JournalTest, PreservedCopiesAreReadFirst) {
  const std::string id = ID(1);
  const std::string copyA = Scoped() + ".legacy-1";
  const std::string copyB = Scoped() + ".legacy-2";
  Append(copyA, "{\"t\":\"s\",\"id\":\"" + id + "\",\"seq\":3,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n"
                "{\"t\":\"r\",\"id\":\"" + id + "\",\"at\":\"2024-01-01T00:00:00Z\",\"result\":{\"seq\":3,\"status\":\"error\",\"durationMs\":0}}\n");
  Append(copyB, "{\"t\":\"r\",\"id\":\"" + id + "\",\"at\":\"2024-01-01T00:00:00Z\",\"result\":{\"seq\":3,\"status\":\"refused\",\"durationMs\":0}}\n");
  Append(Scoped(), "{\"t\":\"r\",\"id\":\"" + id + "\",\"at\":\"2024-01-01T00:00:00Z\",\"result\":{\"seq\":3,\"status\":\"ok\",\"durationMs\":0}}\n");
  // Other files beside it are not the journal's.
  Append(Scoped() + ".legacy-", "{\"t\":\"s\",\"id\":\"" + ID(9) + "\",\"seq\":90}\n");
  Append(Legacy() + ".unbound-1", "{\"t\":\"s\",\"id\":\"" + ID(8) + "\",\"seq\":80}\n");
  auto before = fs::ReadFile(copyA);

  auto j = Open();
  ASSERT_TRUE(j);
  JournalLookup got = j->Lookup(id);
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->status, "ok");
  EXPECT_EQ(j->LastSeq(), 3);
  EXPECT_FALSE(j->Lookup(ID(9)).exists);
  EXPECT_FALSE(j->Lookup(ID(8)).exists);
  auto after = fs::ReadFile(copyA);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
}

// An acknowledged entry that a preserved copy holds unfinished would come
// back as unfinished at every later open if the rewrite dropped it, and be
// answered "interrupted" again each time. Such entries are kept.
TEST_F(JournalTest, EntriesOfPreservedCopiesSurviveCompaction) {
  Append(Scoped() + ".legacy-7", "{\"t\":\"s\",\"id\":\"" + ID(1) + "\",\"seq\":1,\"kind\":\"exec\",\"at\":\"2024-01-01T00:00:00Z\"}\n");
  {
    auto j = Open();
    ASSERT_TRUE(j);
    ASSERT_EQ(j->Pending().started.size(), 1u);
    CommandResult interrupted;
    interrupted.seq = 1;
    interrupted.status = "error";
    ASSERT_TRUE(j->Finish(ID(1), interrupted));
    ASSERT_TRUE(j->Ack(ID(1)));
    for (int n = 2; n <= 2 + static_cast<int>(kJournalKeepAcked); ++n) {
      ASSERT_TRUE(j->Start(Cmd(ID(n), n)));
      ASSERT_TRUE(j->Finish(ID(n), OkResult(n)));
      ASSERT_TRUE(j->Ack(ID(n)));
    }
    ASSERT_TRUE(j->Close());
  }
  for (int round = 0; round < 2; ++round) {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->Pending().started.empty()) << round;
    EXPECT_TRUE(j->Lookup(ID(1)).exists);
    EXPECT_FALSE(j->Lookup(ID(2)).exists);  // the oldest ordinary one went
  }
}

TEST_F(JournalTest, WritesAfterCloseFail) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Close());
  EXPECT_TRUE(j->Close());
  Status st = j->Start(Cmd(ID(1), 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrJournalClosed));
  // The entry stays known in memory all the same.
  EXPECT_TRUE(j->Lookup(ID(1)).exists);
  EXPECT_FALSE(j->Finish(ID(1), OkResult(1)));
  EXPECT_FALSE(j->Ack(ID(1)));
}

// A write that stops inside a line (here: the file size limit) must not
// swallow the next record: it starts on a line of its own.
TEST_F(JournalTest, ShortWriteDoesNotSwallowTheNextRecord) {
  auto j = Open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Start(Cmd(ID(1), 1)));
  auto size = fs::Stat(Scoped());
  ASSERT_TRUE(size);

  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(size->size + 20);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status st = j->Finish(ID(1), OkResult(1));
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st);

  ASSERT_TRUE(j->Start(Cmd(ID(2), 2)));
  ASSERT_TRUE(j->Close());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Lookup(ID(2)).exists);
  EXPECT_EQ(again->LastSeq(), 2);
}

TEST_F(JournalTest, ConcurrentWritersLoseNothing) {
  auto j = Open();
  ASSERT_TRUE(j);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i + 1;
        EXPECT_TRUE(j->Start(Cmd(ID(n), n)));
        EXPECT_TRUE(j->Finish(ID(n), OkResult(n)));
        if (i % 2 == 0) {
          EXPECT_TRUE(j->Ack(ID(n)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(j->Close());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LastSeq(), kThreads * kEach);
  EXPECT_EQ(again->Pending().results.size(), static_cast<size_t>(kThreads * kEach / 2));
  EXPECT_TRUE(again->Pending().started.empty());
}

// ---- Crash test -------------------------------------------------------------
//
// A child process opens the journal, answers what the last run left
// (unfinished commands are finished "interrupted", finished ones are
// acknowledged, as the agent does at start), then starts, finishes and
// acknowledges commands until it is killed with SIGKILL at a random
// moment. It reports every call that returned success on a pipe. After
// each kill the journal is reopened and must hold every reported result,
// and no reported start may have become unknown (which would let the
// command run again).

struct Fact {
  int64_t seq = 0;
  char finished = 0;  // 0, 'o' ok, 'i' interrupted
  bool acked = false;
};

CommandResult ExpectedResult(const std::string& id, const Fact& f) {
  if (f.finished == 'i') {
    CommandResult r;
    r.seq = f.seq;
    r.status = "error";
    r.error = protocol::ErrorBody{"interrupted", "the agent stopped while this command was running; it was not re-run"};
    return r;
  }
  return OkResult(f.seq, id);
}

void Report(int fd, const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
}

[[noreturn]] void CrashChild(const std::string& legacy, const std::string& scoped, int run, int out) {
  auto opened = OpenMachineJournal(legacy, scoped);
  if (!opened) _exit(2);
  Journal& j = **opened;
  JournalPending p = j.Pending();
  for (const auto& e : p.started) {
    if (!j.Finish(e.id, ExpectedResult(e.id, Fact{e.seq, 'i', false}))) _exit(3);
    Report(out, "f " + e.id + " " + std::to_string(e.seq) + " i");
    if (!j.Ack(e.id)) _exit(3);
    Report(out, "a " + e.id);
  }
  for (const auto& [id, r] : p.results) {
    if (!j.Ack(id)) _exit(3);
    Report(out, "a " + id);
  }
  for (int i = 0; i < 2000; ++i) {
    std::string id = gofmt::Sprintf("%08x-0000-4000-8000-%012x", run, i);
    int64_t seq = j.LastSeq() + 1;
    if (!j.Start(Cmd(id, seq, "exec"))) _exit(4);
    Report(out, "s " + id + " " + std::to_string(seq));
    if (i % 5 == 4) continue;  // left running
    if (!j.Finish(id, ExpectedResult(id, Fact{seq, 'o', false}))) _exit(4);
    Report(out, "f " + id + " " + std::to_string(seq) + " o");
    if (i % 3 == 0) continue;  // left unacknowledged
    if (!j.Ack(id)) _exit(4);
    Report(out, "a " + id);
  }
  _exit(0);
}

void ApplyReports(const std::string& text, std::map<std::string, Fact>& facts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string op, id;
    fields >> op >> id;
    Fact& f = facts[id];
    if (op == "s") {
      fields >> f.seq;
    } else if (op == "f") {
      std::string how;
      fields >> f.seq >> how;
      f.finished = how[0];
    } else if (op == "a") {
      f.acked = true;
    }
  }
}

// Runs one child until it is killed after a random number of reported
// calls and a random delay, so the kills land anywhere from the open's
// rewrite to the last sync. Returns what it reported.
std::string RunKilledChild(const std::string& legacy, const std::string& scoped, int run, std::mt19937& rng) {
  std::uniform_int_distribution<int> reportsBeforeKill(0, 20);
  std::uniform_int_distribution<int> delayUs(0, 1000);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    CrashChild(legacy, scoped, run, pipefd[1]);
  }
  ::close(pipefd[1]);
  const int killAfter = reportsBeforeKill(rng);
  std::string reports;
  char buf[4096];
  bool ended = false;
  for (int seen = 0; seen < killAfter;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    reports.append(buf, static_cast<size_t>(n));
    seen += static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
  if (pid > 0) ::kill(pid, SIGKILL);
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    reports.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)))
      << "run " << run << " status " << status;
  return reports;
}

// Every reported start is still known (or, once acknowledged, below the
// highest sequence number, so it is refused as a replay) and every
// reported result is still there.
void CheckFacts(Journal& j, std::map<std::string, Fact>& facts) {
  const int64_t last = j.LastSeq();
  std::set<std::string> open;
  JournalPending pending = j.Pending();
  for (const auto& [id, r] : pending.results) open.insert(id);
  for (const auto& e : pending.started) open.insert(e.id);
  for (auto& [id, f] : facts) {
    JournalLookup got = j.Lookup(id);
    ASSERT_GE(last, f.seq) << id;
    if (!f.acked) {
      ASSERT_TRUE(got.exists) << id;
      // Acknowledged by a call that was killed before it reported.
      if (open.count(id) == 0) f.acked = true;
    }
    if (got.exists && f.finished != 0) {
      ASSERT_TRUE(got.result) << id;
      ASSERT_EQ(Text(*got.result), Text(ExpectedResult(id, f))) << id;
    }
  }
}

TEST_F(JournalTest, CommandsSurviveKilledWriter) {
  // 200 kills, on a new journal every 10 runs so that each open stays
  // quick. A slow machine stops early rather than run past the budget.
  constexpr int kJournals = 20, kRunsEach = 10, kMinRuns = 60;
  constexpr auto kBudget = std::chrono::seconds(30);
  const auto began = std::chrono::steady_clock::now();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  int runs = 0;
  size_t reported = 0;
  for (int journal = 0; journal < kJournals; ++journal) {
    if (runs >= kMinRuns && std::chrono::steady_clock::now() - began > kBudget) break;
    const std::string dir = fs::Join(dir_.Path(), std::to_string(journal));
    ASSERT_TRUE(fs::MkdirPrivate(dir));
    const std::string legacy = fs::Join(dir, "journal.jsonl");
    const std::string scoped = legacy + ".scope";
    std::map<std::string, Fact> facts;
    for (int run = 0; run < kRunsEach; ++run, ++runs) {
      SCOPED_TRACE(::testing::Message() << "journal " << journal << " run " << run);
      ApplyReports(RunKilledChild(legacy, scoped, run, rng), facts);
      auto j = OpenMachineJournal(legacy, scoped, clock_);
      ASSERT_TRUE(j);
      CheckFacts(**j, facts);
      if (HasFatalFailure()) return;
    }
    reported += facts.size();
  }
  EXPECT_GT(reported, static_cast<size_t>(runs));
  if (runs < kJournals * kRunsEach) std::printf("stopped after %d runs: out of time\n", runs);
}

}  // namespace
}  // namespace hv::machine::journal
