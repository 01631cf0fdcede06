// What the journal costs a command: start + finish + acknowledge, against
// the same three lines (the bytes the journal wrote for the same commands)
// written with plain write calls and synced as the journal syncs them
// (after the start and after the result), one of each in turn, and the
// median of the steps' ratios.
//
// Runs in the temporary folder ($TMPDIR), which should be on the disk the
// agent's state lives on.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/havelo-machine/internal/journal/journal.h"
#include "base/fmt/fmt.h"
#include "testing/support/interleaved_bench.h"

namespace {

using hv::machine::journal::OpenMachineJournal;
using hv::machine::protocol::Command;
using hv::machine::protocol::CommandResult;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A result of the usual size: a short map and a duration.
CommandResult TypicalResult(int64_t seq) {
  CommandResult r;
  r.seq = seq;
  r.status = "ok";
  r.result["width"] = hv::json::Value::Int(1920);
  r.result["height"] = hv::json::Value::Int(1080);
  r.artifactIds = {"5f0c6a8e-3b7e-4f0e-9a55-2d0f6f3f7a10"};
  r.durationMs = 184;
  return r;
}

Command TypicalCommand(int64_t seq) {
  Command c;
  c.id = hv::gofmt::Sprintf("00000000-0000-4000-8000-%012d", seq);
  c.seq = seq;
  c.kind = "screenshot";
  return c;
}

constexpr int64_t kRecorded = 1000;

// The lines the journal writes for commands 1..kRecorded, three a command
// (started, result, acknowledged); empty when the journal failed.
const std::vector<std::string>& JournalLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    Scratch dir;
    auto j = OpenMachineJournal(dir.File("journal.jsonl"), dir.File("journal.jsonl.scope"));
    if (!j) return out;
    for (int64_t seq = 1; seq <= kRecorded; ++seq) {
      Command c = TypicalCommand(seq);
      if (!(*j)->Start(c) || !(*j)->Finish(c.id, TypicalResult(seq)) || !(*j)->Ack(c.id)) return out;
    }
    (void)(*j)->Close();
    std::ifstream in(dir.File("journal.jsonl.scope"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      end = end == std::string::npos ? all.size() : end + 1;
      out.push_back(all.substr(at, end - at));
      at = end;
    }
    if (out.size() != 3 * kRecorded) out.clear();
    return out;
  }();
  return lines;
}

bool WriteLine(int fd, const std::string& line, bool sync) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
         (!sync || ::fdatasync(fd) == 0);
}

// A command through the journal and its three lines written plainly to a
// file beside it, in turn.
void BM_JournalStartFinishAck(benchmark::State& state) {
  const std::vector<std::string>& lines = JournalLines();
  if (lines.empty()) {
    state.SkipWithError("recording the journal's lines failed");
    return;
  }
  Scratch dir;
  auto j = OpenMachineJournal(dir.File("journal.jsonl"), dir.File("journal.jsonl.scope"));
  const int fd = ::open(dir.File("plain").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!j || fd < 0) {
    state.SkipWithError("open failed");
    if (fd >= 0) ::close(fd);
    return;
  }
  int64_t seq = 0;
  auto journal = [&] {
    // The recorded commands over and over, as the plain side writes them.
    seq = seq % kRecorded + 1;
    Command c = TypicalCommand(seq);
    return (*j)->Start(c) && (*j)->Finish(c.id, TypicalResult(seq)) && (*j)->Ack(c.id);
  };
  size_t at = 0;
  auto plain = [&] {
    const bool ok = WriteLine(fd, lines[at], true) && WriteLine(fd, lines[at + 1], true) &&
                    WriteLine(fd, lines[at + 2], false);
    at = (at + 3) % lines.size();
    return ok;
  };
  hv::testing::AlternatePair(state, journal, plain);
  ::close(fd);
}
BENCHMARK(BM_JournalStartFinishAck)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"a command's start, finish and acknowledgement in the journal",
        "the same three lines written with plain write calls and synced as the journal syncs them",
        "BM_JournalStartFinishAck"}});
}
