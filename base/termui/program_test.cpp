/*
 * Runs the event loop against a fake terminal and checks what it draws and how it ends. Each test
 * starts the loop on another thread, then types into a pipe, cancels the context or sends the
 * process real signals. It waits for text to appear in the drawn frame, which is the model's log
 * of the messages it received. The test thread and the loop thread share the fake terminal, so its
 * last frame sits behind a mutex and its counters and sizes are atomics.
 */
#include "base/termui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/fs/fd.h"
#include "base/rt/signals.h"

namespace hv::termui {
namespace {

using namespace std::chrono_literals;

// As main does: before any thread starts.
const bool kBlocked = [] { return rt::BlockSignals({SIGWINCH, SIGTERM, SIGHUP}).has_value(); }();

// A terminal with a pipe for its input, a size the test sets, and a record
// of what was drawn.
class FakeTerminal : public Terminal {
 public:
  // The loop polls the read end as if it were the keyboard. Being non-blocking, an empty pipe
  // makes Read return at once instead of stalling the loop.
  FakeTerminal() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    in_.Reset(fds[0]);
    keys_.Reset(fds[1]);
  }
  Status Start() override {
    starts++;
    return Ok();
  }
  void Stop() override { stops++; }
  int InputFd() const override { return in_.Get(); }
  // An empty pipe (-1) and a closed one (0) both give an empty vector; the loop tells them apart
  // by the POLLHUP that poll reports.
  std::vector<Input> Read() override {
    char buf[256];
    ssize_t n = ::read(in_.Get(), buf, sizeof buf);
    return n > 0 ? BytesOf(std::string_view(buf, static_cast<size_t>(n))) : std::vector<Input>{};
  }
  Size QuerySize() override { return {width.load(), 10}; }
  void Resize(Size s) override { resizedTo = s.width; }
  void Draw(const Frame& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = f.Text();
  }

  void Type(std::string_view s) { ASSERT_EQ(::write(keys_.Get(), s.data(), s.size()), ssize_t(s.size())); }
  // Closing the only write end makes poll report a hang-up on the read end, which the loop answers
  // with ErrKilled.
  void HangUp() { keys_.Reset(); }
  // Waits (with a generous deadline) until the drawn text holds `want`.
  bool Shows(std::string_view want) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (last_.find(want) != std::string::npos) return true;
      }
      // The lock is released before the sleep, so Draw on the loop's thread can store the next
      // frame.
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ADD_FAILURE() << "never drawn: " << want << "\nlast frame: " << last_;
    return false;
  }

  std::atomic<int> starts{0}, stops{0}, width{50}, resizedTo{0};

 private:
  fs::Fd in_, keys_;
  std::mutex mu_;
  std::string last_;
};

struct Done {
  std::string what;
};

// Logs every message it sees; q quits, x throws, c starts a command.
class LogModel : public Model {
 public:
  Cmd Init() override {
    // The two commands run on tasks of their own and may answer in either order, so the tests look
    // for "init;" and "tick;" separately. The size is queued before either starts and so comes
    // first in the log.
    return Batch({Tick(1ms, [] { return Msg(Done{"tick"}); }), Cmd([](const rt::ContextPtr&) { return Msg(Done{"init"}); })});
  }
  Cmd Update(const Msg& m) override {
    if (const auto* s = std::any_cast<WindowSizeMsg>(&m)) log_ += "size " + std::to_string(s->width) + ";";
    if (const auto* d = std::any_cast<Done>(&m)) log_ += d->what + ";";
    if (const auto* k = std::any_cast<KeyMsg>(&m)) {
      log_ += k->key.String() + ";";
      if (k->key == Key{KeyCode::Rune, 'q'}) return Quit();
      // Leaves Loop::Run as an exception; Run catches it and returns its text as the error.
      if (k->key == Key{KeyCode::Rune, 'x'}) throw std::runtime_error("boom");
      if (k->key == Key{KeyCode::Rune, 'c'}) return Cmd([](const rt::ContextPtr&) { return Msg(Done{"cmd"}); });
    }
    return {};
  }
  Frame View() override { return Frame::Of(log_); }

 private:
  std::string log_;
};

std::future<Status> Start(const rt::ContextPtr& ctx, Model& m, Terminal& t) {
  // The model and terminal are captured by reference and must outlive the run. Callers declare the
  // future after them, and the future of an async launch waits in its destructor, so they are not
  // destroyed under a running loop.
  return std::async(std::launch::async, [&, ctx] { return Run(ctx, m, t); });
}

TEST(Program, RunsUntilQuitAndPutsTheTerminalBack) {
  ASSERT_TRUE(kBlocked);
  FakeTerminal term;
  LogModel model;
  auto done = Start(rt::Background(), model, term);
  ASSERT_TRUE(term.Shows("size 50;"));
  ASSERT_TRUE(term.Shows("init;"));
  ASSERT_TRUE(term.Shows("tick;"));
  // One write holds a two-byte character, ESC and CR, which together decode to alt+enter, and the
  // byte 3 for ctrl+c.
  term.Type("é\x1b\r\x03");
  ASSERT_TRUE(term.Shows("é;alt+enter;ctrl+c;"));
  term.Type("c");
  ASSERT_TRUE(term.Shows("c;cmd;"));
  // A new size after SIGWINCH.
  term.width = 77;
  // The new width is stored before the signal, because the loop asks for the size once the signal
  // wakes it; the other order could log 50 again.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  ASSERT_TRUE(term.Shows("size 77;"));
  // The loop resizes the terminal before it posts the size message, so this is set by the time the
  // text shows.
  EXPECT_EQ(term.resizedTo, 77);
  term.Type("q");
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(term.starts, 1);
  EXPECT_EQ(term.stops, 1);
}

TEST(Program, EveryOtherWayOutPutsTheTerminalBack) {
  ASSERT_TRUE(kBlocked);
  struct Case {
    const char* name;
    std::function<void(FakeTerminal&, const rt::CancelFunc&)> end;
    const Sentinel* want;  // null: an error of its own
  };
  const std::vector<Case> cases = {
      {"context ends", [](FakeTerminal&, const rt::CancelFunc& cancel) { cancel(); }, &ErrCancelled},
      {"SIGTERM", [](FakeTerminal&, const rt::CancelFunc&) { ::kill(::getpid(), SIGTERM); }, &ErrKilled},
      {"SIGHUP", [](FakeTerminal&, const rt::CancelFunc&) { ::kill(::getpid(), SIGHUP); }, &ErrKilled},
      {"terminal hangs up", [](FakeTerminal& t, const rt::CancelFunc&) { t.HangUp(); }, &ErrKilled},
      {"exception at the root", [](FakeTerminal& t, const rt::CancelFunc&) { t.Type("x"); }, nullptr},
  };
  for (const auto& c : cases) {
    FakeTerminal term;
    LogModel model;
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    auto done = Start(ctx, model, term);
    // Seeing the first message proves the loop is running, so each case ends a live loop.
    ASSERT_TRUE(term.Shows("init;")) << c.name;
    c.end(term, cancel);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << c.name;
    Status st = done.get();
    ASSERT_FALSE(st) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), "terminal program: boom") << c.name;
    }
    EXPECT_EQ(term.stops, 1) << c.name;
    cancel();
  }
}

}  // namespace
}  // namespace hv::termui
