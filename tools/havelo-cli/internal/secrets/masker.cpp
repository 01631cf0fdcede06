#include "tools/havelo-cli/internal/secrets/masker.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/http/http.h"

namespace hv::cli::secrets {
namespace {

bool LongerFirst(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() > b.size() : a < b;
}

class StringWriter final : public Writer {
 public:
  std::string text;
  Status Write(std::string_view data) override {
    text.append(data);
    return Ok();
  }
};

constexpr size_t kBlockHashBits = 18;

size_t Key(unsigned char a, unsigned char b) { return (size_t{a} << 8) | b; }

// Three bytes to an index of the skip table.
size_t TriHash(const char* p) {
  const uint32_t x = static_cast<unsigned char>(p[0]) | (uint32_t{static_cast<unsigned char>(p[1])} << 8) |
                     (uint32_t{static_cast<unsigned char>(p[2])} << 16);
  return (x * 2654435761u) >> 16;
}

size_t BlockHash(uint64_t x) { return (x * 0x9E3779B97F4A7C15ull) >> (64 - kBlockHashBits); }

size_t QuadHash(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return (x * 2654435761u) >> 16;
}

}  // namespace

std::vector<std::string> Variants(std::string_view value) {
  if (value.empty()) return {};
  std::set<std::string> forms{std::string(value)};
  const std::string withLF = std::string(value) + "\n";
  for (const std::string_view v : {value, std::string_view(withLF)}) {
    for (auto enc :
         {crypto::Base64::Std, crypto::Base64::RawStd, crypto::Base64::URL, crypto::Base64::RawURL}) {
      forms.insert(crypto::Base64Encode(v, enc));
    }
    forms.insert(crypto::HexEncode(v));
  }
  forms.insert(http::QueryEscape(value));
  std::vector<std::string> out;
  for (const auto& f : forms) {
    if (f.size() >= kMinForm) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), LongerFirst);
  return out;
}

Masker::Masker(Writer& w, const std::vector<std::string>& values) : w_(w) {
  std::set<std::string> all;
  for (const auto& v : values) {
    for (auto& f : Variants(v)) all.insert(std::move(f));
  }
  patterns_.assign(all.begin(), all.end());
  std::sort(patterns_.begin(), patterns_.end(), LongerFirst);
  if (patterns_.empty()) return;
  longest_ = patterns_.front().size();

  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const auto& p = patterns_[i];
    first_.set(static_cast<unsigned char>(p[0]));
    pairs_.set(Key(p[0], p[1]));
    quads_.set(QuadHash(p.data()));
    byPair_.emplace_back(static_cast<uint16_t>(Key(p[0], p[1])), i);
  }
  std::sort(byPair_.begin(), byPair_.end());

  // Three bytes that end at index q of some form's first shortest_ bytes
  // let no form begin fewer than shortest_-1-q bytes before them; three
  // bytes that end no form's first shortest_ bytes let none begin in the
  // shortest_-2 positions before them.
  shortest_ = patterns_.back().size();
  skip_.assign(size_t{1} << 16, static_cast<uint8_t>(std::min<size_t>(shortest_ - 2, 255)));
  for (const auto& p : patterns_) {
    for (size_t q = 2; q < shortest_; ++q) {
      uint8_t& s = skip_[TriHash(&p[q - 2])];
      s = std::min<uint8_t>(s, static_cast<uint8_t>(std::min<size_t>(shortest_ - 1 - q, 255)));
    }
  }

  // Samples a stride apart find a block of every form when the stride
  // fits in the shortest form less a block; shorter strides would cost
  // more than the skips.
  if (shortest_ >= kBlock + kMinStride - 1) {
    sampled_ = true;
    stride_ = shortest_ - kBlock + 1;
    blockBits_.assign((size_t{1} << kBlockHashBits) / 64, 0);
    for (const auto& p : patterns_) {
      for (size_t off = 0; off + kBlock <= p.size(); ++off) {
        uint64_t x;
        std::memcpy(&x, p.data() + off, sizeof x);
        blocks_.push_back(x);
        const size_t h = BlockHash(x);
        blockBits_[h >> 6] |= uint64_t{1} << (h & 63);
      }
    }
    std::sort(blocks_.begin(), blocks_.end());
    blocks_.erase(std::unique(blocks_.begin(), blocks_.end()), blocks_.end());
  }
}

std::unique_ptr<Masker> NewMasker(Writer& w, const std::vector<std::string>& values) {
  return std::make_unique<Masker>(w, values);
}

Masker::Span Masker::Bucket(unsigned char a, unsigned char b) const {
  const size_t k = Key(a, b);
  if (!pairs_.test(k)) return {};
  auto lo =
      std::lower_bound(byPair_.begin(), byPair_.end(), std::make_pair(static_cast<uint16_t>(k), uint32_t{0}));
  auto hi = lo;
  while (hi != byPair_.end() && hi->first == k) ++hi;
  return {byPair_.data() + (lo - byPair_.begin()), byPair_.data() + (hi - byPair_.begin())};
}

bool Masker::MayBegin(std::string_view rest) const {
  if (!first_.test(static_cast<unsigned char>(rest[0]))) return false;
  return rest.size() < kMinForm || quads_.test(QuadHash(rest.data()));
}

// Whether some pattern is longer than rest and begins with exactly it.
bool Masker::CouldStart(std::string_view rest) const {
  if (rest.size() >= longest_) return false;
  if (!first_.test(static_cast<unsigned char>(rest[0]))) return false;
  if (rest.size() == 1) return true;  // every pattern has more than one byte
  auto [begin, end] = Bucket(rest[0], rest[1]);
  for (auto* i = begin; i != end; ++i) {
    const std::string& p = patterns_[i->second];
    if (p.size() > rest.size() && std::memcmp(p.data(), rest.data(), rest.size()) == 0) return true;
  }
  return false;
}

size_t Masker::MatchAt(std::string_view rest) const {
  if (rest.size() < kMinForm) return 0;
  auto [begin, end] = Bucket(rest[0], rest[1]);
  for (auto* p = begin; p != end; ++p) {
    const std::string& pat = patterns_[p->second];
    if (pat.size() <= rest.size() && std::memcmp(pat.data(), rest.data(), pat.size()) == 0) return pat.size();
  }
  return 0;
}

size_t Masker::FirstHit(std::string_view in, size_t i, size_t safe) const {
  // A form beginning at p holds the block at every position from p to
  // p + size - kBlock; one of the samples falls there.
  const size_t reach = longest_ - kBlock;
  for (size_t j = i; j + kBlock <= in.size() && j < safe + reach; j += stride_) {
    uint64_t x;
    std::memcpy(&x, in.data() + j, sizeof x);
    const size_t h = BlockHash(x);
    if ((blockBits_[h >> 6] >> (h & 63) & 1) != 0 && std::binary_search(blocks_.begin(), blocks_.end(), x)) {
      return j;
    }
  }
  return std::string_view::npos;
}

Masker::Scanned Masker::Scan(std::string_view in, size_t from, size_t stop, bool final) {
  size_t i = from;
  size_t copied = from;  // in[copied, i) is still to be copied to out_
  bool masked = false;
  auto done = [&](size_t end, bool held) {
    if (masked) out_.append(in.data() + copied, end - copied);
    return Scanned{end, held, masked};
  };
  auto mask = [&](size_t matched) {
    out_.append(in.data() + copied, i - copied);
    out_.append(kMask);
    masked = true;
    i += matched;
    copied = i;
  };
  // Positions before `safe` hold every form that begins there whole, so
  // none of them is held back, and with long forms the samples find them.
  const size_t safe = sampled_ && in.size() >= longest_ ? std::min(stop, in.size() - longest_ + 1) : from;
  while (i < safe) {
    const size_t hit = FirstHit(in, i, safe);
    if (hit == std::string_view::npos) {
      i = safe;
      break;
    }
    // Only positions from there up to the sample can begin a form that
    // holds its block; forms that begin after it hold a later sample.
    i = std::max(i, hit >= longest_ - kBlock ? hit - (longest_ - kBlock) : 0);
    const size_t last = std::min(hit + 1, safe);
    while (i < last) {
      const size_t matched = MayBegin(in.substr(i)) ? MatchAt(in.substr(i)) : 0;
      if (matched > 0) {
        mask(matched);
      } else {
        ++i;
      }
    }
  }
  while (i < stop) {
    // Where the shortest form fits, the three bytes that end it tell how
    // far on the next form could begin.
    if (i + shortest_ <= in.size()) {
      if (const size_t skip = skip_[TriHash(in.data() + i + shortest_ - 3)]; skip > 0) {
        i += skip;
        continue;
      }
    }
    if (!MayBegin(in.substr(i))) {
      ++i;
      continue;
    }
    std::string_view rest = in.substr(i);
    if (!final && CouldStart(rest)) return done(i, true);
    if (const size_t matched = MatchAt(rest); matched > 0) {
      mask(matched);
    } else {
      ++i;
    }
  }
  return done(i, false);
}

Status Masker::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (patterns_.empty()) return data.empty() ? Ok() : w_.Write(data);
  out_.clear();
  // The bytes held back from the last write go first. Joined to the
  // first longest_ new bytes they are decided as in one text (every form
  // that begins in them fits); the scan then goes on in the new bytes
  // where they lie, with no copy of them unless output is masked.
  size_t from = 0;
  if (!pending_.empty()) {
    if (data.size() < longest_) {
      pending_.append(data);
      Scanned r = Scan(pending_, 0, pending_.size(), false);
      if (!r.masked) out_.append(pending_, 0, r.end);
      std::string held = pending_.substr(r.end);
      // On failure the output is lost and the new tail stays held.
      Status st = out_.empty() ? Ok() : w_.Write(out_);
      pending_.swap(held);
      return st;
    }
    const size_t held = pending_.size();
    pending_.append(data.substr(0, longest_));
    Scanned r = Scan(pending_, 0, held, false);
    if (!r.masked) out_.append(pending_, 0, r.end);
    from = r.end - held;
    pending_.clear();
  }
  Scanned r = Scan(data, from, data.size(), false);
  std::string_view out = out_;
  if (!r.masked) {
    if (out_.empty()) {
      out = data.substr(from, r.end - from);
    } else {
      out_.append(data.substr(from, r.end - from));
      out = out_;
    }
  }
  Status st = out.empty() ? Ok() : w_.Write(out);
  pending_.assign(data.substr(r.end));
  return st;
}

Status Masker::Flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return Ok();
  out_.clear();
  Scanned r = Scan(pending_, 0, pending_.size(), true);
  Status st = w_.Write(r.masked ? std::string_view(out_) : std::string_view(pending_));
  pending_.clear();
  return st;
}

std::string MaskString(std::string_view text, const std::vector<std::string>& values) {
  StringWriter buf;
  Masker m(buf, values);
  (void)m.Write(text);
  (void)m.Flush();
  return buf.text;
}

bool ContainsAny(std::string_view text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.empty()) continue;
    if (text.find(v) != std::string_view::npos) return true;
    for (const auto& f : Variants(v)) {
      if (text.find(f) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace hv::cli::secrets
