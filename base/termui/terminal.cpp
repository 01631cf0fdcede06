// The ncurses back end. ncurses is used for the terminal's description
// (key sequences, the alternate screen, colours) and its redraws of only
// what changed; everything is called from the loop's task.
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "base/fmt/fmt.h"
#include "base/termui/program.h"

namespace hv::termui {
namespace {

// Short, so ESC then Enter (Alt+Enter) is told from a lone Esc at once.
constexpr int kEscDelayMs = 25;

// ncursesw writes UTF-8 only under a UTF-8 character type.
void UseUtf8() {
  std::setlocale(LC_CTYPE, "");
  // Reached when the environment's locale is not UTF-8, as with LC_ALL=C. This has to happen
  // before newterm, since ncurses looks at the locale when it sets up the screen.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// Rune doubles as "no match": Read drops those codes, so KEY_RESIZE, which resizeterm may queue,
// never reaches the model as a key.
KeyCode SpecialKey(int c) {
  switch (c) {
    case KEY_UP: return KeyCode::Up;
    case KEY_DOWN: return KeyCode::Down;
    case KEY_LEFT: return KeyCode::Left;
    case KEY_RIGHT: return KeyCode::Right;
    case KEY_HOME: return KeyCode::Home;
    case KEY_END: return KeyCode::End;
    case KEY_PPAGE: return KeyCode::PgUp;
    case KEY_NPAGE: return KeyCode::PgDown;
    case KEY_BACKSPACE: return KeyCode::Backspace;
    case KEY_DC: return KeyCode::Delete;
    case KEY_ENTER: return KeyCode::Enter;
    default: return KeyCode::Rune;  // not one we use
  }
}

class CursesTerminal : public Terminal {
 public:
  ~CursesTerminal() override { Stop(); }

  Status Start() override {
    if (::tcgetattr(0, &saved_) != 0) return New("terminal: standard input is not a terminal");
    // Set before newterm can fail, so Stop restores the settings after a failed Start as well.
    haveSaved_ = true;
    UseUtf8();
    // Unlike initscr, newterm returns null on failure instead of ending the process, so the error
    // can be reported.
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      const char* term = std::getenv("TERM");
      return Errorf("terminal: cannot use terminal type %q", term ? term : "");
    }
    set_term(screen_);
    // In raw mode Ctrl+C arrives as a byte and raises no signal; nonl below keeps Enter (CR)
    // distinct from Ctrl+J (LF).
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // Makes wgetch return ERR when nothing waits, which is what ends the loop in Read.
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    set_escdelay(kEscDelayMs);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      // Pair 0 is reserved for the terminal's default colours, so colour 3 is pair 4. The -1 keeps
      // the default background and needs use_default_colors first.
      for (int c = 0; c < 16 && c < COLORS; c++) init_pair(static_cast<short>(c + 1), static_cast<short>(c), -1);
    }
    return Ok();
  }

  void Stop() override {
    // Clearing the pointer and the flag makes a second call do nothing; the destructor calls Stop
    // again after Run has.
    if (screen_ != nullptr) {
      endwin();
      delscreen(screen_);
      screen_ = nullptr;
    }
    if (haveSaved_) {
      ::tcsetattr(0, TCSANOW, &saved_);
      haveSaved_ = false;
    }
  }

  int InputFd() const override { return 0; }

  std::vector<Input> Read() override {
    std::vector<Input> in;
    for (int c = wgetch(stdscr); c != ERR; c = wgetch(stdscr)) {
      // Values below 256 are plain bytes, passed on singly, so a UTF-8 character arrives as
      // several inputs; larger ones are ncurses key codes.
      if (c >= 0 && c < 256) {
        in.push_back(Input{static_cast<uint8_t>(c)});
      } else if (KeyCode k = SpecialKey(c); k != KeyCode::Rune) {
        in.push_back(Input{0, k});
      }
    }
    return in;
  }

  Size QuerySize() override {
    winsize ws{};
    // Standard input is asked when standard output is not a terminal.
    if (::ioctl(1, TIOCGWINSZ, &ws) != 0 && ::ioctl(0, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
  }

  void Resize(Size s) override {
    if (s.width > 0 && s.height > 0) resizeterm(s.height, s.width);
  }

  void Draw(const Frame& frame) override {
    // werase only blanks the window in memory; wclear would force a full repaint on every frame.
    werase(stdscr);
    const auto& lines = frame.Lines();
    for (int y = 0; y < LINES && y < static_cast<int>(lines.size()); y++) {
      wmove(stdscr, y, 0);
      // A line longer than the screen would otherwise run on into the next row.
      Line fitted = lines[static_cast<size_t>(y)].Cut(static_cast<size_t>(COLS));
      for (const Span& s : fitted.Spans()) {
        wattr_set(stdscr, Attributes(s.attr), Pair(s.attr), nullptr);
        waddstr(stdscr, s.text.c_str());
      }
    }
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
    wnoutrefresh(stdscr);
    doupdate();
  }

 private:
  static attr_t Attributes(const Attr& a) {
    attr_t out = A_NORMAL;
    if (a.bold) out |= A_BOLD;
    if (a.reverse) out |= A_REVERSE;
    // Eight colours: the bright half shows as bold.
    if (a.fg >= 8 && COLORS < 16) out |= A_BOLD;
    return out;
  }
  static short Pair(const Attr& a) {
    if (a.fg < 0 || !has_colors()) return 0;
    // With 8 colours, colour 12 becomes 12 % 8 = 4, so pair 5, and Attributes adds bold; with 16
    // it is pair 13.
    return static_cast<short>((COLORS < 16 ? a.fg % 8 : a.fg) + 1);
  }

  SCREEN* screen_ = nullptr;
  termios saved_{};
  bool haveSaved_ = false;
};

}  // namespace

std::unique_ptr<Terminal> NewTerminal() { return std::make_unique<CursesTerminal>(); }

}  // namespace hv::termui
