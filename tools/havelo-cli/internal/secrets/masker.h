// Masking secret values in output: every occurrence of a value, and of
// its common encodings, becomes eight asterisks, in a stream that arrives
// in arbitrary pieces or in a finished text.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::cli::secrets {

// A byte-stream writer: Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  // The descriptor when the writer is an open file, which a child process
  // may receive as it is; -1 otherwise.
  virtual int Fd() const { return -1; }
};

inline constexpr std::string_view kMask = "********";
// Forms shorter than this are not masked: they would hide ordinary text.
inline constexpr size_t kMinForm = 4;

// The masked forms of value, at least kMinForm bytes each, longest first:
// the value, the four base64 forms and the lower-case hex of the value and
// of the value with a line feed, and its query escaping.
std::vector<std::string> Variants(std::string_view value);

// Wraps a writer. Write and Flush are serialised, so the copiers of two
// streams may share one masker. Bytes that could still become the start
// of a form are held back until more arrive or Flush.
class Masker final : public Writer {
 public:
  Masker(Writer& w, const std::vector<std::string>& values);
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  // On a failure of the wrapped writer nothing counts as written and the
  // held-back tail stays held.
  Status Write(std::string_view data) override;
  // Writes everything still held back, masked.
  Status Flush();

 private:
  // Decides the positions of `in` from `from` until `stop` (a form that
  // begins before `stop` may end past it). When it masks something, all
  // it passed, masked, is appended to out_; otherwise nothing is, and its
  // output is in[from, end) as it is. Unless final, it stops at the first
  // position whose rest could still start a form (held).
  struct Scanned {
    size_t end = 0;
    bool held = false;
    bool masked = false;
  };
  Scanned Scan(std::string_view in, size_t from, size_t stop, bool final);
  bool CouldStart(std::string_view rest) const;
  // The patterns that begin with these two bytes, longest first.
  struct Span {
    const std::pair<uint16_t, uint32_t>* begin = nullptr;
    const std::pair<uint16_t, uint32_t>* end = nullptr;
  };
  Span Bucket(unsigned char a, unsigned char b) const;

  std::mutex mu_;
  Writer& w_;
  std::vector<std::string> patterns_;  // longest first
  std::string pending_;
  std::string out_;  // a scan's output when it masked something
  size_t longest_ = 0;
  size_t shortest_ = 0;
  // By a hash of three bytes: how many positions before them no form can
  // begin (a skip table over the shortest form's length).
  std::vector<uint8_t> skip_;
  // Whether a pattern may begin here: its first byte, and a hash of its
  // first four bytes (every pattern has four), let most positions of
  // ordinary output pass without a look at the patterns.
  bool MayBegin(std::string_view rest) const;
  std::bitset<256> first_;
  // With long forms only: every form holds an 8-byte block at one of any
  // positions stride_ apart, so only the blocks there are looked up, in a
  // filter by hash and then exactly. A block that some form holds sends
  // the positions that could begin such a form through the full test.
  static constexpr size_t kBlock = 8;
  static constexpr size_t kMinStride = 8;
  bool sampled_ = false;
  size_t stride_ = 0;
  std::vector<uint64_t> blockBits_;  // the filter, by hash
  std::vector<uint64_t> blocks_;     // every block of every form, sorted
  // The first sample from i on whose block some form holds and whose
  // forms could begin before safe, or npos.
  size_t FirstHit(std::string_view in, size_t i, size_t safe) const;
  // The length of the longest form that rest begins with, or 0.
  size_t MatchAt(std::string_view rest) const;
  std::bitset<65536> quads_;
  // Which pairs of bytes begin some pattern.
  std::bitset<65536> pairs_;
  // Pattern indices by their first two bytes, each group longest first.
  std::vector<std::pair<uint16_t, uint32_t>> byPair_;
};

std::unique_ptr<Masker> NewMasker(Writer& w, const std::vector<std::string>& values);

// The text as a masker over the same values writes it, flushed.
std::string MaskString(std::string_view text, const std::vector<std::string>& values);

// Whether the text holds any non-empty value, raw (also of 1 to 3 bytes)
// or in any of its forms.
bool ContainsAny(std::string_view text, const std::vector<std::string>& values);

}  // namespace hv::cli::secrets
