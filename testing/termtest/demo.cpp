// A small chat-like program on the terminal layer, for the tests that run
// it on a real terminal: Enter shows the line as "you", then a reply comes
// from "Echo" after a short busy spell (a line starting with "wait" stays
// busy until Ctrl+C); PgUp and PgDown scroll; Ctrl+D quits. SIGUSR1 ends its context. Exit status: 0 after Quit, 3 when the
// context ended, 4 when killed, 1 otherwise.
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/rt/signals.h"
#include "base/termui/program.h"
#include "tools/havelo-cli/internal/tui/tui.h"

namespace {

using namespace std::chrono_literals;
using hv::termui::Cmd;
using hv::termui::KeyCode;
using hv::termui::Msg;
namespace tui = hv::cli::tui;

struct ReplyMsg {
  std::string text;
};

class Demo : public hv::termui::Model {
 public:
  Cmd Init() override {
    screen_.Add({tui::EntryKind::Info, "", "havelo demo"});
    return screen_.Input().Blink();
  }

  Cmd Update(const Msg& m) override {
    if (const auto* s = std::any_cast<hv::termui::WindowSizeMsg>(&m)) {
      screen_.Resize(s->width, s->height);
      return {};
    }
    if (const auto* r = std::any_cast<ReplyMsg>(&m)) {
      busy_.clear();
      cancel_ = nullptr;
      if (r->text.empty()) {
        screen_.Add({tui::EntryKind::Info, "", "Interrupted."});
      } else {
        screen_.Add({tui::EntryKind::Persona, "Echo", r->text});
      }
      return {};
    }
    if (std::any_cast<hv::termui::SpinnerTickMsg>(&m) != nullptr) {
      if (busy_.empty()) return {};
      return screen_.Spin().Update(m);
    }
    if (const auto* k = std::any_cast<hv::termui::KeyMsg>(&m)) return Key(*k, m);
    return screen_.Input().Update(m);
  }

  hv::termui::Frame View() override { return screen_.View({"Echo", busy_, false, false}, false); }

 private:
  Cmd Key(const hv::termui::KeyMsg& k, const Msg& m) {
    if (k.key.code == KeyCode::Ctrl && k.key.rune == 'd') return hv::termui::Quit();
    if (k.key.code == KeyCode::Ctrl && k.key.rune == 'c' && cancel_) {
      cancel_();
      return {};
    }
    if (k.key.code == KeyCode::PgUp) {
      screen_.Transcript().HalfViewUp();
      return {};
    }
    if (k.key.code == KeyCode::PgDown) {
      screen_.Transcript().HalfViewDown();
      return {};
    }
    if (k.key.code == KeyCode::Enter && !k.key.alt) {
      std::string text = screen_.Input().Value();
      if (text.empty() || !busy_.empty()) return {};
      screen_.Input().Reset();
      screen_.Add({tui::EntryKind::You, "", text});
      busy_ = "sending";
      auto [ctx, cancel] = hv::rt::WithCancel(hv::rt::Background());
      cancel_ = cancel;
      bool forever = text.starts_with("wait");
      return hv::termui::Batch({screen_.Spin().Tick(), Cmd([text, ctx = ctx, forever](const hv::rt::ContextPtr&) -> Msg {
                                  if (ctx->WaitFor(forever ? std::chrono::hours(1) : 300ms)) return ReplyMsg{};
                                  return ReplyMsg{"you said: " + text};
                                })});
    }
    return screen_.Input().Update(m);
  }

  tui::Screen screen_;
  std::string busy_;
  hv::rt::CancelFunc cancel_;
};

}  // namespace

int main() {
  if (!hv::rt::BlockSignals({SIGWINCH, SIGTERM, SIGHUP, SIGUSR1})) return 1;
  auto ctx = hv::rt::NotifyContext(hv::rt::Background(), {SIGUSR1});
  if (!ctx) return 1;
  Demo demo;
  auto term = hv::termui::NewTerminal();
  hv::Status st = hv::termui::Run(ctx->first, demo, *term);
  if (st) return 0;
  if (hv::Is(st.error(), hv::termui::ErrCancelled)) return 3;
  if (hv::Is(st.error(), hv::termui::ErrKilled)) return 4;
  std::fprintf(stderr, "demo: %s\n", st.error().Message().c_str());
  return 1;
}
