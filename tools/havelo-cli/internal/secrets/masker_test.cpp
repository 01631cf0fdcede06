#include "tools/havelo-cli/internal/secrets/masker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/crypto/crypto.h"

namespace hv::cli::secrets {
namespace {

// Records each write; fails every write while `fail` is set.
class Recorder final : public Writer {
 public:
  std::vector<std::string> writes;
  bool fail = false;
  Status Write(std::string_view data) override {
    if (fail) return hv::New("disk full");
    writes.emplace_back(data);
    return Ok();
  }
  std::string All() const { return Since(0); }
  std::string Since(size_t write) const {
    std::string s;
    for (size_t i = write; i < writes.size(); ++i) s += writes[i];
    return s;
  }
};

TEST(Variants, FormsOfAValue) {
  // The raw and query forms of "abc" are 3 bytes and dropped; the base64
  // forms of "abc" coincide; then longest first.
  EXPECT_EQ(Variants("abc"), (std::vector<std::string>{"6162630a", "YWJjCg==", "616263", "YWJjCg", "YWJj"}));
  auto v = Variants("a b/c~?");
  EXPECT_NE(std::find(v.begin(), v.end(), "a+b%2Fc~%3F"), v.end());
  EXPECT_NE(std::find(v.begin(), v.end(), "a b/c~?"), v.end());
  EXPECT_NE(std::find(v.begin(), v.end(), crypto::Base64Encode("a b/c~?", crypto::Base64::RawURL)), v.end());
  EXPECT_TRUE(Variants("").empty());
}

TEST(Masker, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::vector<std::string> writes;
    std::vector<std::string> want;  // each write's output, then the flush's (when any)
  };
  const std::string b64lf = crypto::Base64Encode("hunter2\n");
  const std::string kLong = "k3y-0f-s1xteen-bytes";
  const std::string hexLongLF = crypto::HexEncode(kLong + "\n");
  const Case cases[] = {
      {"whole value", {"hunter2"}, {"pw=hunter2!\n"}, {"pw=********!\n"}},
      {"split value", {"hunter2"}, {"pw=hun", "ter2 ok"}, {"pw=", "******** ok"}},
      {"held tail not completed", {"hunter2"}, {"pw=hun", "gry"}, {"pw=", "hungry"}},
      {"tail released at flush", {"hunter2"}, {"prompt: hunt"}, {"prompt: ", "hunt"}},
      // A form at the very end may still grow into a longer one: it waits.
      {"longer value wins", {"abcd", "abcdefgh"}, {"xabcdefghx abcd"}, {"x********x ", "********"}},
      {"3-byte value", {"abc"}, {"abc YWJj 616263 "}, {"abc ******** ******** "}},
      {"base64 of value and LF", {"hunter2"}, {"enc " + b64lf + "\n"}, {"enc ********\n"}},
      {"no values", {"", ""}, {"hun", "ter2"}, {"hun", "ter2"}},
      {"form split across three writes", {"hunter2"}, {"a", "hu", "nte", "r2b"}, {"a", "********b"}},
      {"forms side by side", {"hunter2"}, {"hunter2hunter2."}, {"****************."}},
      {"overlapping forms: the first to begin wins", {"abcdef", "defghi"}, {"abcdefghi."}, {"********ghi."}},
      {"form at a write's end", {"hunter2"}, {"x hunter2", "\n"}, {"x ********", "\n"}},
      // The longest form but its last byte ends the write: the value's own
      // hex form begins it, but the longer one may still complete.
      {"longest form one byte short",
       {kLong},
       {"=" + hexLongLF.substr(0, hexLongLF.size() - 1), hexLongLF.substr(hexLongLF.size() - 1)},
       {"=", "********"}},
      // Forms past 255 bytes: the skip over them is capped.
      {"long value", {std::string(300, 'k')}, {"a" + std::string(300, 'k') + "kb"}, {"a********kb"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Masker m(rec, c.values);
    for (const auto& w : c.writes) ASSERT_TRUE(m.Write(w)) << c.name;
    ASSERT_TRUE(m.Flush());
    EXPECT_EQ(rec.writes, c.want) << c.name;
  }
}

TEST(Masker, FailingWriterReportsTheErrorAndKeepsTheTail) {
  Recorder rec;
  Masker m(rec, {"hunter2"});
  rec.fail = true;
  auto st = m.Write("lost hun");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  rec.fail = false;
  ASSERT_TRUE(m.Write("ter2"));
  ASSERT_TRUE(m.Flush());
  EXPECT_EQ(rec.All(), "********");
}

// The masking rule written the plainest way: at each position the first
// form, longest first, that matches.
std::string Reference(std::string_view text, const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const auto& v : values) {
    for (const auto& f : Variants(v)) forms.push_back(f);
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto hit = std::find_if(forms.begin(), forms.end(),
                            [&](const auto& f) { return text.substr(i).starts_with(f); });
    if (hit == forms.end()) {
      out.push_back(text[i++]);
    } else {
      out += kMask;
      i += hit->size();
    }
  }
  return out;
}

TEST(Masker, AnySplitGivesWhatMaskStringGives) {
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{"hunter2", "s3cr3t-t0ken", "abc", "xyzw", "hunter2hunter2"},
        std::vector<std::string>{"hunter2hunter2", "s3cr3t-t0ken"}}) {
    std::vector<std::string> forms;
    for (const auto& v : values) {
      for (const auto& f : Variants(v)) forms.push_back(f);
      forms.push_back(v);
    }
    std::mt19937 rng(47);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      int pieces = static_cast<int>(rng() % 12);
      for (int i = 0; i < pieces; ++i) {
        if (rng() % 2 == 0) {
          const auto& f = forms[rng() % forms.size()];
          text += rng() % 3 == 0 ? f.substr(0, rng() % f.size()) : f;
        } else {
          text += std::string(rng() % 5, " \nhx"[rng() % 4]);
        }
      }
      const std::string want = MaskString(text, values);
      ASSERT_EQ(want, Reference(text, values)) << text;
      Recorder rec;
      Masker m(rec, values);
      size_t at = 0;
      while (at < text.size()) {
        size_t n = 1 + rng() % 9;
        ASSERT_TRUE(m.Write(text.substr(at, n)));
        at += n;
      }
      ASSERT_TRUE(m.Flush());
      ASSERT_EQ(rec.All(), want) << text;
    }
  }
}

// The streaming rule written the plainest way: at each position, hold the
// rest while it is a proper prefix of some form; else the first form,
// longest first, that matches; else the byte.
class PlainMasker {
 public:
  explicit PlainMasker(const std::vector<std::string>& values) {
    for (const auto& v : values) {
      for (const auto& f : Variants(v)) forms_.push_back(f);
    }
    std::stable_sort(forms_.begin(), forms_.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }
  std::string Write(std::string_view data) {
    pending_ += data;
    return Scan(false);
  }
  std::string Flush() { return Scan(true); }

 private:
  std::string Scan(bool final) {
    std::string out;
    for (size_t i = 0; i < pending_.size();) {
      std::string_view rest = std::string_view(pending_).substr(i);
      bool couldStart = std::any_of(forms_.begin(), forms_.end(), [&](const auto& f) {
        return f.size() > rest.size() && f.starts_with(rest);
      });
      if (!final && couldStart) {
        pending_ = std::string(rest);
        return out;
      }
      auto hit =
          std::find_if(forms_.begin(), forms_.end(), [&](const auto& f) { return rest.starts_with(f); });
      if (hit == forms_.end()) {
        out.push_back(pending_[i++]);
      } else {
        out += kMask;
        i += hit->size();
      }
    }
    pending_.clear();
    return out;
  }
  std::vector<std::string> forms_;
  std::string pending_;
};

// n bytes drawn from the alphabet.
std::string Word(std::mt19937& rng, size_t n, std::string_view alphabet) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

// Values over two letters overlap, repeat and are prefixes of each other;
// their hex and base64 forms overlap too. Every write's output, split at
// every position and byte by byte, is what the plain rule writes.
TEST(Masker, EveryWriteMatchesThePlainRule) {
  std::mt19937 rng(4747);
  auto word = [&](size_t n, std::string_view alphabet) { return Word(rng, n, alphabet); };
  for (int set = 0; set < 100; ++set) {
    std::vector<std::string> values;
    for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) values.push_back(word(1 + rng() % 10, "ab"));
    if (set % 3 == 0) {
      values.push_back(values.front() + word(1 + rng() % 3, "ab"));  // a longer one it prefixes
    }
    std::vector<std::string> forms;
    for (const auto& v : values) {
      for (const auto& f : Variants(v)) forms.push_back(f);
    }
    for (int round = 0; round < 3; ++round) {
      std::string text;
      for (int i = static_cast<int>(rng() % 6); i >= 0; --i) {
        if (forms.empty() || rng() % 3 == 0) {
          text += word(rng() % 6, "ab6YW=\n");
          continue;
        }
        const auto& f = forms[rng() % forms.size()];
        text += rng() % 3 == 0 ? f.substr(0, 1 + rng() % f.size()) : f;
      }
      std::vector<std::vector<size_t>> splits = {{}};
      for (size_t k = 1; k < text.size(); ++k) splits.push_back({k});
      std::vector<size_t> everyByte;
      for (size_t k = 1; k < text.size(); ++k) everyByte.push_back(k);
      splits.push_back(everyByte);
      for (const auto& cuts : splits) {
        Recorder rec;
        Masker m(rec, values);
        PlainMasker plain(values);
        size_t from = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
          size_t to = i < cuts.size() ? cuts[i] : text.size();
          std::string_view piece = std::string_view(text).substr(from, to - from);
          from = to;
          size_t before = rec.writes.size();
          ASSERT_TRUE(m.Write(piece));
          ASSERT_EQ(rec.Since(before), plain.Write(piece)) << text << " cut " << to;
        }
        size_t before = rec.writes.size();
        ASSERT_TRUE(m.Flush());
        ASSERT_EQ(rec.Since(before), plain.Flush()) << text;
      }
    }
  }
}

// The text written through a masker and through the plain rule in
// pieces of the sizes `next` gives, each flushed at the end: what each
// wrote.
struct Outputs {
  std::string masker, plain;
};
template <class Next>
Outputs InPieces(const std::vector<std::string>& values, std::string_view text, Next next) {
  Recorder rec;
  Masker m(rec, values);
  PlainMasker plain(values);
  Outputs out;
  for (size_t at = 0; at < text.size();) {
    const std::string_view piece = text.substr(at, next());
    EXPECT_TRUE(m.Write(piece));
    out.plain += plain.Write(piece);
    at += piece.size();
  }
  EXPECT_TRUE(m.Flush());
  out.plain += plain.Flush();
  out.masker = rec.All();
  return out;
}

// Long output with long values, as commands write it: most of it is
// skipped unseen, so forms at any distance from the skips' landing places,
// cut by writes anywhere, must still be found as the plain rule finds them.
TEST(Masker, LongOutputMatchesThePlainRule) {
  std::mt19937 rng(20);
  auto word = [&](size_t n, std::string_view alphabet) { return Word(rng, n, alphabet); };
  const std::string_view alnum = "abcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int set = 0; set < 12; ++set) {
    std::vector<std::string> values;
    for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
      values.push_back(word(set % 4 == 3 ? 256 + rng() % 40 : 4 + rng() % 40, alnum));
    }
    std::vector<std::string> forms;
    for (const auto& v : values) {
      for (const auto& f : Variants(v)) forms.push_back(f);
    }
    std::string text;
    while (text.size() < 16384) {
      text += word(1 + rng() % 12, alnum) + " ";
      if (rng() % 40 == 0) {
        const auto& f = forms[rng() % forms.size()];
        text += rng() % 4 == 0 ? f.substr(0, f.size() - 1) : f;  // and near misses
      }
    }
    const Outputs out = InPieces(values, text, [&] { return 1 + rng() % 3000; });
    ASSERT_NE(out.plain, text);
    ASSERT_EQ(out.masker, out.plain) << "set " << set;
  }
}

// Forms of 15 bytes and more are found by looking at blocks a stride
// apart: forms that overlap, touch, straddle a write or end the text, at
// every offset from the blocks looked at, as the plain rule masks them.
TEST(Masker, LongFormsAtEveryOffset) {
  const std::string a = "k3y-0f-s1xteen-bytes";
  const std::string b = "bytes-and-then-some-more";  // begins where a ends
  const std::vector<std::string> values = {a, b};
  const std::string hexA = crypto::HexEncode(a);
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"alone", a},
      {"overlapping: the first to begin wins", "k3y-0f-s1xteen-bytes-and-then-some-more"},
      {"side by side", a + a + b},
      {"one byte short", a.substr(0, a.size() - 1) + " " + b.substr(1)},
      {"hex form", "x" + hexA + "y"},
      {"a form inside a longer one's near miss", hexA.substr(0, 30) + a + hexA.substr(30)},
  };
  for (const auto& c : cases) {
    for (size_t pad = 0; pad < 40; ++pad) {
      const std::string text = std::string(pad, '.') + c.text + std::string(40 - pad, ',');
      for (const size_t cut : {size_t{0}, pad + 3, pad + 10, text.size() - 41, text.size() - 1}) {
        bool first = true;
        const Outputs out = InPieces(values, text, [&] {
          const size_t n = first && cut > 0 ? cut : text.size();
          first = false;
          return n;
        });
        ASSERT_EQ(out.masker, out.plain) << c.name << " pad " << pad << " cut " << cut;
        ASSERT_EQ(out.masker, MaskString(text, values)) << c.name << " pad " << pad;
      }
    }
  }
}

// Long values only, so every write goes the way of the blocks: random
// text of words, forms and cut forms, written in pieces of any size.
TEST(Masker, LongValuesMatchThePlainRule) {
  std::mt19937 rng(66);
  auto word = [&](size_t n, std::string_view alphabet) { return Word(rng, n, alphabet); };
  const std::string_view alnum = "abcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int set = 0; set < 40; ++set) {
    std::vector<std::string> values;
    for (int i = 1 + static_cast<int>(rng() % 6); i > 0; --i) values.push_back(word(15 + rng() % 50, alnum));
    if (set % 2 == 0) values.push_back(values.front().substr(3) + word(5, alnum));  // overlaps the first
    std::vector<std::string> forms;
    for (const auto& v : values) {
      for (const auto& f : Variants(v)) forms.push_back(f);
    }
    std::string text;
    while (text.size() < 8192) {
      text += word(rng() % 9, set % 3 == 0 ? "ab" : alnum) + " ";
      if (rng() % 8 == 0) {
        const auto& f = forms[rng() % forms.size()];
        text += rng() % 3 == 0 ? f.substr(rng() % 4, f.size() - 4) : f;
      }
    }
    const Outputs out = InPieces(values, text, [&] { return 1 + rng() % (rng() % 2 ? 100 : 4000); });
    ASSERT_NE(out.plain, text);
    ASSERT_EQ(out.masker, out.plain) << "set " << set;
  }
}

TEST(ContainsAny, RawShortValuesAndForms) {
  EXPECT_TRUE(ContainsAny("x abc y", {"abc"}));
  EXPECT_TRUE(ContainsAny("x YWJj y", {"abc"}));
  EXPECT_TRUE(ContainsAny("say hi", {"hi"}));
  EXPECT_TRUE(ContainsAny("6869", {"hi"}));
  EXPECT_TRUE(ContainsAny("q=a+b%2Fc", {"a b/c"}));
  EXPECT_FALSE(ContainsAny("nothing", {"", "zzz"}));
}

}  // namespace
}  // namespace hv::cli::secrets
