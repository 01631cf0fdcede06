#include "base/termui/keys.h"

#include "base/text/text.h"

namespace hv::termui {
namespace {

const char* SpecialName(KeyCode c) {
  switch (c) {
    case KeyCode::Enter: return "enter";
    case KeyCode::Tab: return "tab";
    case KeyCode::Backspace: return "backspace";
    case KeyCode::Delete: return "delete";
    case KeyCode::Esc: return "esc";
    case KeyCode::Up: return "up";
    case KeyCode::Down: return "down";
    case KeyCode::Left: return "left";
    case KeyCode::Right: return "right";
    case KeyCode::Home: return "home";
    case KeyCode::End: return "end";
    case KeyCode::PgUp: return "pgup";
    case KeyCode::PgDown: return "pgdown";
    case KeyCode::Rune:
    case KeyCode::Ctrl: break;
  }
  return "";
}

// The length of a UTF-8 character from its first byte; 0 for a byte that
// cannot start one.
size_t Utf8Length(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

Key ControlKey(uint8_t b) {
  switch (b) {
    case '\r': return {KeyCode::Enter};
    case '\t': return {KeyCode::Tab};
    case 0x08:
    case 0x7F: return {KeyCode::Backspace};
    case 0x1B: return {KeyCode::Esc};
    default: break;
  }
  if (b >= 1 && b <= 26) return {KeyCode::Ctrl, static_cast<char32_t>('a' + b - 1)};
  return {KeyCode::Ctrl, static_cast<char32_t>(b + 0x40)};  // ctrl+@ ctrl+\ ctrl+] ctrl+^ ctrl+_
}

}  // namespace

std::string Key::String() const {
  std::string out = alt ? "alt+" : "";
  switch (code) {
    case KeyCode::Rune: text::AppendRune(out, rune); break;
    case KeyCode::Ctrl:
      out += "ctrl+";
      text::AppendRune(out, rune);
      break;
    default: out += SpecialName(code);
  }
  return out;
}

std::vector<Input> BytesOf(std::string_view bytes) {
  std::vector<Input> in;
  for (char c : bytes) in.push_back(Input{static_cast<uint8_t>(c)});
  return in;
}

void Decoder::Emit(Key k, std::vector<Key>& out) {
  if (esc_) {
    k.alt = true;
    esc_ = false;
  }
  out.push_back(k);
}

void Decoder::Feed(const std::vector<Input>& in, std::vector<Key>& out) {
  for (const Input& i : in) {
    if (i.special != KeyCode::Rune) {
      if (!partial_.empty()) FinishRune(out);
      Emit(Key{i.special}, out);
      continue;
    }
    Byte(i.byte, out);
  }
}

void Decoder::Byte(uint8_t b, std::vector<Key>& out) {
  if (!partial_.empty()) {
    if ((b & 0xC0) == 0x80) {
      partial_ += static_cast<char>(b);
      if (partial_.size() == need_) FinishRune(out);
      return;
    }
    FinishRune(out);  // cut short: U+FFFD, and this byte starts afresh
  }
  if (b == 0x1B) {
    if (esc_) out.push_back(Key{KeyCode::Esc});  // ESC ESC: the first one alone
    esc_ = true;
    return;
  }
  if (b < 0x20 || b == 0x7F) {
    Emit(ControlKey(b), out);
    return;
  }
  if (b < 0x80) {
    Emit(Key{KeyCode::Rune, b}, out);
    return;
  }
  need_ = Utf8Length(b);
  if (need_ == 0) {
    Emit(Key{KeyCode::Rune, text::kRuneError}, out);
    return;
  }
  partial_ = std::string(1, static_cast<char>(b));
}

void Decoder::FinishRune(std::vector<Key>& out) {
  text::Rune r = text::DecodeRune(partial_);
  bool whole = r.size == partial_.size();
  partial_.clear();
  need_ = 0;
  Emit(Key{KeyCode::Rune, whole ? r.value : text::kRuneError}, out);
}

void Decoder::Flush(std::vector<Key>& out) {
  if (esc_ && partial_.empty()) {
    esc_ = false;
    out.push_back(Key{KeyCode::Esc});
  }
}

}  // namespace hv::termui
