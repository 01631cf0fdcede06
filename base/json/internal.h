// Helpers shared by the reader, the writer and the record binding; not part
// of the public API.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace hv::json::internal {

// `s` with each bad UTF-8 byte replaced by its own U+FFFD, as Go's decoder
// reads string literals; nothing when `s` has no bad byte, so that valid
// text is never copied.
std::optional<std::string> ReplaceBadBytes(std::string_view s);

// Whether every byte of `s` is below 0x80. Inline: the reader asks it of
// every string, most of them short.
inline bool IsASCII(std::string_view s) {
  // Eight bytes at a time, then the rest.
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Length of the JSON number literal that starts at s[i], or 0 when what
// starts there is not one. Stops at the first byte that cannot continue it.
size_t NumberLength(std::string_view s, size_t i);

// What values share (json.h). A document owns one copy of its input and
// the blocks that hold its values, members and the few texts that could not
// be read in place; its values hold no counts of their own.
struct Store {
  enum class Kind : uint8_t { Document, Text, Items, Members };
  explicit Store(Kind k) : kind(k) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  std::atomic<size_t> refs{1};
  const Kind kind;
};

struct TextStore : Store {
  explicit TextStore(std::string s) : Store(Kind::Text), text(std::move(s)) {}
  std::string text;
};

struct ItemsStore : Store {
  explicit ItemsStore(std::vector<Value> v) : Store(Kind::Items), items(std::move(v)) {}
  std::vector<Value> items;
};

struct MembersStore : Store {
  explicit MembersStore(std::vector<Member> m) : Store(Kind::Members), members(std::move(m)) {}
  std::vector<Member> members;
};

class Document : public Store {
 public:
  // A copy of `input` followed by a NUL, for the reader to read in place.
  explicit Document(std::string_view input);
  ~Document();
  char* Text() { return text_.get(); }
  // `n` bytes, aligned for values, that live as long as the document.
  void* Allocate(size_t n);
  // Blocks of members, whose keys need destroying; recorded only when a
  // key may own memory.
  void AddMembers(Member* first, size_t n) { memberBlocks_.push_back({first, n}); }

 private:
  std::unique_ptr<char[]> text_;
  // The blocks: the current one is the last, filled from `used_`.
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  // The largest block but for a single bigger run: under the allocator's
  // mmap threshold, so blocks come from memory it keeps for reuse instead
  // of fresh pages that fault on every parse.
  static constexpr size_t kBlock = size_t{64} << 10;
  size_t used_ = 0, capacity_ = 0;
  size_t next_;
  std::vector<std::pair<Member*, size_t>> memberBlocks_;
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace hv::json::internal
