// Keys: what the terminal's input decodes to. The terminal back end turns
// the escape sequences its terminal description knows (arrows, page keys)
// into special inputs; the Decoder here does the rest over raw bytes:
// UTF-8 characters, control keys, and ESC before a key as Alt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv::termui {

enum class KeyCode {
  Rune,  // a character, in Key::rune
  Ctrl,  // Ctrl with the character in Key::rune ('c' for Ctrl+C)
  Enter,
  Tab,
  Backspace,
  Delete,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
};

struct Key {
  KeyCode code = KeyCode::Rune;
  char32_t rune = 0;
  bool alt = false;
  // "a", "alt+enter", "ctrl+c", "pgup": for key bindings and tests.
  std::string String() const;
  bool operator==(const Key&) const = default;
};

// One input from the terminal: a byte, or a key the back end decoded.
struct Input {
  uint8_t byte = 0;
  KeyCode special = KeyCode::Rune;  // Rune: a byte
  bool operator==(const Input&) const = default;
};

// Byte inputs of a string, as a read would bring them.
std::vector<Input> BytesOf(std::string_view bytes);

// Turns inputs into keys. Raw mode without line translation gives CR for
// Enter and LF for Ctrl+J; ESC immediately followed by a key is that key
// with Alt. A character split between two reads is joined.
class Decoder {
 public:
  void Feed(const std::vector<Input>& in, std::vector<Key>& out);
  // Ends a read: an ESC that nothing followed is the Esc key. A partial
  // character is kept for the next read.
  void Flush(std::vector<Key>& out);

 private:
  void Emit(Key k, std::vector<Key>& out);
  void Byte(uint8_t b, std::vector<Key>& out);
  void FinishRune(std::vector<Key>& out);

  bool esc_ = false;
  std::string partial_;  // bytes of an unfinished UTF-8 character
  size_t need_ = 0;      // its full length
};

}  // namespace hv::termui
