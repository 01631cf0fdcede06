#include "base/termui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/rt/signals.h"
#include "base/rt/thread.h"

namespace hv::termui {
namespace {

// Where commands and signals reach the loop: a queue of messages and a
// pipe whose read end the loop polls beside the terminal. Shared with the
// command tasks, which may outlive the loop.
class Inbox {
 public:
  static Result<std::shared_ptr<Inbox>> Make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("pipe: %s", fs::ErrnoText(errno));
    auto in = std::make_shared<Inbox>();
    in->rd_.Reset(fds[0]);
    in->wr_.Reset(fds[1]);
    return in;
  }

  void Post(Msg m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(m));
    }
    Wake();
  }
  // Only writes to the pipe, so signal and context callbacks may call it.
  void Wake() {
    char c = 1;
    (void)!::write(wr_.Get(), &c, 1);  // a full pipe already wakes the loop
  }
  void Drain() {
    char buf[64];
    while (::read(rd_.Get(), buf, sizeof buf) > 0) {
    }
  }
  std::deque<Msg> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(queue_, {});
  }
  int Fd() const { return rd_.Get(); }

  std::atomic<bool> resized{false};
  std::atomic<bool> killed{false};

 private:
  std::mutex mu_;
  std::deque<Msg> queue_;
  fs::Fd rd_, wr_;
};

class Loop {
 public:
  Loop(const rt::ContextPtr& ctx, Model& model, Terminal& term, std::shared_ptr<Inbox> inbox)
      : ctx_(ctx), model_(model), term_(term), inbox_(std::move(inbox)) {
    std::tie(cmdCtx_, cancelCmds_) = rt::WithCancel(ctx);
  }
  // Commands still running are abandoned: their context ends and what they
  // answer is dropped.
  ~Loop() { cancelCmds_(); }

  Status Run() {
    SendSize();
    if (Exec(model_.Init())) return Ok();
    bool dirty = true;
    while (true) {
      if (ctx_->Done()) return ErrCancelled;
      if (inbox_->killed) return ErrKilled;
      if (inbox_->resized.exchange(false)) SendSize();
      for (Msg& m : inbox_->Take()) {
        if (Exec(model_.Update(m))) return Ok();
        dirty = true;
      }
      if (dirty) {
        term_.Draw(model_.View());
        dirty = false;
      }
      pollfd fds[2] = {{term_.InputFd(), POLLIN, 0}, {inbox_->Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll: %s", fs::ErrnoText(errno));
      }
      if (fds[1].revents != 0) inbox_->Drain();
      if (fds[0].revents != 0) {
        std::vector<Input> in = term_.Read();
        // A terminal that hung up reads nothing ever again.
        if (in.empty() && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return ErrKilled;
        std::vector<Key> keys;
        decoder_.Feed(in, keys);
        decoder_.Flush(keys);
        for (const Key& k : keys) {
          if (Exec(model_.Update(KeyMsg{k}))) return Ok();
          dirty = true;
        }
      }
    }
  }

 private:
  void SendSize() {
    Size s = term_.QuerySize();
    term_.Resize(s);
    inbox_->Post(WindowSizeMsg{s.width, s.height});
  }

  // Starts what the command asks; true when it asks to quit.
  bool Exec(const Cmd& cmd) {
    if (cmd.IsQuit()) return true;
    bool quit = false;
    for (const Cmd& part : cmd.Parts()) quit = Exec(part) || quit;
    if (quit) return true;
    if (cmd.HasWork()) {
      // Detached: a command still running when the program ends is not
      // awaited; it holds the inbox and its own copy of the work.
      Status st = rt::StartThread("termui-cmd", [inbox = inbox_, ctx = cmdCtx_, cmd] {
        Msg m = cmd.RunHere(ctx);
        if (m.has_value() && !ctx->Done()) inbox->Post(std::move(m));
      });
      if (!st) throw std::runtime_error("start a command: " + st.error().Message());
    }
    return false;
  }

  rt::ContextPtr ctx_;
  Model& model_;
  Terminal& term_;
  std::shared_ptr<Inbox> inbox_;
  rt::ContextPtr cmdCtx_;
  rt::CancelFunc cancelCmds_;
  Decoder decoder_;
};

}  // namespace

Status Run(const rt::ContextPtr& ctx, Model& model, Terminal& term) {
  auto inbox = HV_TRY(Inbox::Make());
  auto winch = HV_TRY(rt::SignalHub::Get().Subscribe({SIGWINCH}, [inbox](int) {
    inbox->resized = true;
    inbox->Wake();
  }));
  auto termSignals = HV_TRY(rt::SignalHub::Get().Subscribe({SIGTERM, SIGHUP}, [inbox](int) {
    inbox->killed = true;
    inbox->Wake();
  }));
  rt::Registration ended = ctx->OnDone([inbox] { inbox->Wake(); });

  Status st = term.Start();
  if (st) {
    try {
      Loop loop(ctx, model, term, inbox);
      st = loop.Run();
    } catch (const std::exception& e) {
      st = Errorf("terminal program: %s", e.what());
    } catch (...) {
      st = New("terminal program: unknown exception");
    }
  }
  term.Stop();
  return st;
}

}  // namespace hv::termui
