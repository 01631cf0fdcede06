#include "base/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/json/internal.h"
#include "base/text/text.h"

namespace hv::json {
namespace {

using namespace std::string_literals;

Value MustParse(std::string_view in, const ParseOptions& opts = {}) {
  auto v = Parse(in, opts);
  EXPECT_TRUE(v.has_value()) << in << ": " << v.error().Message();
  return v ? *v : Value();
}

TEST(Parse, SpansOfNestedValuesAndKeys) {
  // Escapes and multi-byte text inside strings and keys; spans are bytes.
  const std::string in = " {\"a\" : [1.50, \"x\\\"y\", {\"k\\u00e9\": true}],\n \"\xc3\xbc\":null ,\"n\":-0 } ";
  const std::string_view iv = in;
  Value v = MustParse(in);
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.RawIn(in), iv.substr(1, in.size() - 2));
  const auto& ms = v.Members();
  ASSERT_EQ(ms.size(), 3u);
  const Value& arr = ms[0].value;
  const Value& inner = arr.Items()[2];
  struct Case {
    std::string_view got, want;
  };
  Case cases[] = {
      {iv.substr(ms[0].keyBegin, ms[0].keyEnd - ms[0].keyBegin), "\"a\""},
      {arr.RawIn(in), "[1.50, \"x\\\"y\", {\"k\\u00e9\": true}]"},
      {arr.Items()[0].RawIn(in), "1.50"},
      {arr.Items()[1].RawIn(in), "\"x\\\"y\""},
      {inner.RawIn(in), "{\"k\\u00e9\": true}"},
      {iv.substr(inner.Members()[0].keyBegin, inner.Members()[0].keyEnd - inner.Members()[0].keyBegin),
       "\"k\\u00e9\""},
      {inner.Members()[0].value.RawIn(in), "true"},
      {iv.substr(ms[1].keyBegin, ms[1].keyEnd - ms[1].keyBegin), "\"\xc3\xbc\""},
      {ms[1].value.RawIn(in), "null"},
      {ms[2].value.RawIn(in), "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(ms[1].key, "\xc3\xbc");
  EXPECT_EQ(inner.Members()[0].key, "k\xc3\xa9");
  EXPECT_EQ(arr.Items()[1].Text(), "x\"y");

  // A scalar at the top level, and a big number (read through a rewrite).
  std::string top = "  \"s\"  ";
  EXPECT_EQ(MustParse(top).RawIn(top), "\"s\"");
  std::string big = "[1e400 , \"\\ud800\",2]";
  Value b = MustParse(big);
  EXPECT_EQ(b.Items()[0].RawIn(big), "1e400");
  EXPECT_EQ(b.Items()[0].Text(), "1e400");
  EXPECT_EQ(b.Items()[1].RawIn(big), "\"\\ud800\"");
  EXPECT_EQ(b.Items()[2].RawIn(big), "2");
}

// Keys of every length about the point where a key needs memory of its
// own (which the document must free: the leak checker sees a miss), in an
// object that outlives the parse and in copies of it.
TEST(Parse, KeysEitherSideOfTheirInlineLength) {
  for (size_t len : {0, 1, 14, 15, 16, 17, 31, 32, 33, 200}) {
    const std::string key(len, 'k');
    const std::string escaped = len == 0 ? "" : "\\u006b" + std::string(len - 1, 'k');
    const std::string in = "[{\"" + key + "\":1,\"" + escaped + "\":{\"" + key + "\":[]}}]";
    Value copy;
    {
      Value v = MustParse(in);
      const auto& ms = v.Items()[0].Members();
      ASSERT_EQ(ms.size(), 2u) << len;
      EXPECT_EQ(ms[0].key, key) << len;
      EXPECT_EQ(ms[1].key, key) << len;
      EXPECT_EQ(in.substr(ms[1].keyBegin, ms[1].keyEnd - ms[1].keyBegin), "\"" + escaped + "\"") << len;
      EXPECT_EQ(ms[1].value.Members()[0].key, key) << len;
      copy = ms[1].value;
    }
    EXPECT_EQ(copy.Members()[0].key, key) << len;
    ParseOptions strict;
    strict.rejectDuplicateKeys = true;
    auto dup = Parse(in, strict);
    ASSERT_FALSE(dup.has_value()) << len;
    EXPECT_EQ(dup.error().Message(), "json: duplicate key \"" + key + "\"") << len;
  }
}

TEST(Parse, StringsDecodeAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  Case cases[] = {
      {R"("a\u00e9")", "a\xc3\xa9"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0000x")", "\0x"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},                                 // lone high surrogate
      {R"("\udc00x")", fffd + "x"},                          // lone low surrogate
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},  // high, then a pair
      {R"("\\ud800")", "\\ud800"},                           // an escaped backslash, not an escape
      {"\"\xff\"", fffd},
      {"\"a\xe2\x82\"", "a" + fffd + fffd},                  // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},              // UTF-8 encoded surrogate
      {"\"\xc0\xaf\"", fffd + fffd},                         // overlong
      // Raw surrogate bytes beside surrogate escapes: the bytes read as one
      // U+FFFD each, the escapes as Go reads them.
      {"\"\xed\xb0\x80\\ud83d\\ude00\"", fffd + fffd + fffd + "\xf0\x9f\x98\x80"},
      {"\"\\udc00\xed\xb0\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.in);
    EXPECT_EQ(v.Text(), c.want) << c.in;
    EXPECT_EQ(v.End(), c.in.size()) << c.in;
  }
  // Keys too, with their spans.
  Value o = MustParse("{\"\xff\":1}");
  EXPECT_EQ(o.Members()[0].key, fffd);
  const std::string lone = R"({"a":"q\"","\udc00k":[1e400,"\u00e9"]})";
  Value l = MustParse(lone);
  ASSERT_EQ(l.Members().size(), 2u);
  const Member& m = l.Members()[1];
  EXPECT_EQ(m.key, fffd + "k");
  EXPECT_EQ(std::string_view(lone).substr(m.keyBegin, m.keyEnd - m.keyBegin), R"("\udc00k")");
  EXPECT_EQ(m.value.RawIn(lone), R"([1e400,"\u00e9"])");
  EXPECT_EQ(m.value.Items()[1].Text(), "\xc3\xa9");
  EXPECT_EQ(l.Members()[0].value.RawIn(lone), R"("q\"")");
}

// Valid text comes back as nothing, so the reader keeps it where it lies
// instead of copying it to compare.
TEST(Parse, BadBytesReplacedValidTextLeftAlone) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  Case cases[] = {
      {"", std::nullopt},
      {"plain ASCII, long enough to hold no small string", std::nullopt},
      {"caf\xc3\xa9 \xe5\xae\x8c\xe4\xba\x86 \xf0\x9f\x9a\x80 \xe2\x80\xa8", std::nullopt},
      {"a\xff", "a" + fffd},
      {"\xe2\x82z", fffd + fffd + "z"},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xc3\xa9\xc0\xaf\xc3\xa9", "\xc3\xa9" + fffd + fffd + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ReplaceBadBytes(c.in), c.want) << c.in;
}

TEST(Parse, SyntaxErrorsReadAsGo) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"1\0"s, "invalid character '\\x00' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[true false]", "invalid character 'f' after array element"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\0\""s, "invalid character '\\x00' in string literal"},
      // Deep inside a long string too, where readers scan in blocks.
      {"\"" + std::string(40, 'a') + "\x1b\"", "invalid character '\\x1b' in string literal"},
      {"[\"" + std::string(37, 'a') + "\x1f\"]", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[fx]", "invalid character 'x' in literal false (expecting 'a')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      // Big numbers are read through a rewrite; it must not make bad text good.
      {"--1e400", "invalid character '-' in numeric literal"},
      {"[1.e5e400]", "invalid character 'e' after decimal point in numeric literal"},
      {"[1e400 2e400]", "invalid character '2' after array element"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
    EXPECT_TRUE(Is(v.error(), ErrSyntax)) << c.in;
    EXPECT_NE(As<SyntaxError>(v.error()), nullptr) << c.in;
  }
}

TEST(Parse, TrailingData) {
  for (std::string in : {"{} x", "{}x", "1 2", "[1]]", "\"a\"\"b\""}) {
    EXPECT_FALSE(Parse(in).has_value()) << in;
    ParseOptions opts;
    opts.allowTrailing = true;
    EXPECT_TRUE(Parse(in, opts).has_value()) << in;
  }
  EXPECT_TRUE(Parse(" {} \n\t").has_value());
}

TEST(Parse, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ParseOptions three;
  three.maxDepth = 3;
  EXPECT_TRUE(Parse("[[[1]]]", three).has_value());
  EXPECT_TRUE(Parse("[{\"a\":[]}]", three).has_value());
  for (std::string in : {"[[[[1]]]]", "{\"a\":{\"b\":{\"c\":{}}}}"}) {
    auto v = Parse(in, three);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_TRUE(Is(v.error(), ErrDecode)) << in;
  }
  EXPECT_TRUE(Parse(nested(10000)).has_value());
  auto deep = Parse(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(Is(deep.error(), ErrDecode));
  // A syntax error before the limit is reached still reads as one.
  EXPECT_TRUE(Is(Parse("[[x", three).error(), ErrSyntax));
}

// Shallow documents and deep ones are read by two readers; spans, errors
// and their offsets must not tell which one read a document.
TEST(Parse, SameAnswersEitherSideOfTheReaderSwitch) {
  for (size_t depth : {1, 63, 64, 65, 300}) {
    std::string open(depth, '['), close(depth, ']');
    std::string in = open + R"({"k":"v","n":[1,{}]})" + close;
    auto v = Parse(in);
    ASSERT_TRUE(v.has_value()) << depth;
    EXPECT_EQ(v->Begin(), 0u);
    EXPECT_EQ(v->End(), in.size());
    const Value* inner = &*v;
    for (size_t i = 0; i < depth; ++i) inner = &inner->Items()[0];
    EXPECT_EQ(inner->RawIn(in), R"({"k":"v","n":[1,{}]})") << depth;
    EXPECT_EQ(inner->Find("n")->RawIn(in), "[1,{}]") << depth;
    EXPECT_EQ(inner->Find("n")->Items()[1].RawIn(in), "{}") << depth;

    struct Bad {
      std::string tail;
      std::string text;
      size_t at;  // past the brackets
    };
    for (const Bad& b : std::vector<Bad>{
             {"x", "invalid character 'x' looking for beginning of value", 0},
             {"tx", "invalid character 'x' in literal true (expecting 'r')", 1},
             {R"({"a" 1})", "invalid character '1' after object key", 5},
             {"1,]", "invalid character ']' looking for beginning of value", 2},
             {"", "unexpected end of JSON input", 0},
         }) {
      auto e = Parse(open + b.tail);
      ASSERT_FALSE(e.has_value()) << depth << b.tail;
      EXPECT_EQ(e.error().Message(), b.text) << depth << b.tail;
      const auto* se = As<SyntaxError>(e.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->offset, depth + b.at) << depth << b.tail;
    }
  }
}

// What the slow paths repair (big numbers, lone surrogate escapes, bad
// UTF-8) and what they refuse must read the same at any depth, where the
// retry that repairs meets the retry that changes reader.
TEST(Parse, RepairsAndRefusalsAlikeAtAnyDepth) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::string> docs = {
      R"({"n":1e400,"m":-123456789012345678901234567890e+999,"s":"\udc00x"})",
      R"(["\ud800","\ud83d\ude00",1e400,{"\udc00k":2E+400}])",
      "{\"\xff\":\"a\xe2\x82\",\"\\u00e9\":\"\xed\xa0\x80\"}",
      R"({"a":1,"\u0061":2e400})",
      "[1e400 2]",
      "[1e400,\"\\udc00\",x]",
      "[\"\\ud800\",\"\\x\"]",
      "{\"\xff\":1,}",
      "[--1e400]",
      "[\"\\udc00\"",
  };
  for (bool strict : {false, true}) {
    ParseOptions opts;
    opts.rejectDuplicateKeys = strict;
    for (const std::string& doc : docs) {
      auto shallow = Parse("[" + doc + "]", opts);
      for (size_t depth : {2, 64, 65, 70, 200}) {
        std::string in = std::string(depth - 1, '[') + "[" + doc + "]" + std::string(depth - 1, ']');
        auto deep = Parse(in, opts);
        ASSERT_EQ(deep.has_value(), shallow.has_value()) << depth << doc;
        if (!shallow) {
          EXPECT_EQ(deep.error().Message(), shallow.error().Message()) << depth << doc;
          EXPECT_EQ(Is(deep.error(), ErrSyntax), Is(shallow.error(), ErrSyntax)) << depth << doc;
          const auto *ds = As<SyntaxError>(deep.error()), *ss = As<SyntaxError>(shallow.error());
          ASSERT_EQ(ds == nullptr, ss == nullptr) << depth << doc;
          // An early end is reported at the input's length.
          if (ds) {
            size_t want = ss->offset == doc.size() + 2 ? in.size() : ss->offset + depth - 1;
            EXPECT_EQ(ds->offset, want) << depth << doc;
          }
          continue;
        }
        const Value* inner = &*deep;
        for (size_t i = 1; i < depth; ++i) inner = &inner->Items()[0];
        EXPECT_EQ(*inner, *shallow) << depth << doc;
        EXPECT_EQ(Write(*inner), Write(*shallow)) << depth << doc;
        EXPECT_EQ(inner->Items()[0].RawIn(in), doc) << depth << doc;
        if (inner->Items()[0].IsObject()) {
          for (const Member& m : inner->Items()[0].Members()) {
            EXPECT_EQ(in.substr(m.keyBegin, m.keyEnd - m.keyBegin)[0], '"') << depth << doc;
            EXPECT_EQ(in[m.keyEnd - 1], '"') << depth << doc;
            EXPECT_EQ(in.substr(m.value.End(), 1).find_first_of(",}"), 0u) << depth << doc;
          }
        }
      }
    }
  }
  // The repairs themselves, read deep.
  std::string in = std::string(80, '[') + R"({"n":1e400,"s":"\udc00x"})" + std::string(80, ']');
  Value v = MustParse(in);
  const Value* o = &v;
  for (int i = 0; i < 80; ++i) o = &o->Items()[0];
  EXPECT_EQ(o->Find("n")->Text(), "1e400");
  EXPECT_EQ(o->Find("n")->RawIn(in), "1e400");
  EXPECT_EQ(o->Find("s")->Text(), fffd + "x");
}

// The depth limit counts the same for both readers, on either side of the
// switch between them.
TEST(Parse, DepthLimitEitherSideOfTheReaderSwitch) {
  for (size_t limit : {1, 63, 64, 65, 100}) {
    ParseOptions opts;
    opts.maxDepth = limit;
    for (size_t depth : {limit - 1, limit, limit + 1}) {
      if (depth == 0) continue;
      for (const char* leaf : {"1", "{}", "[]"}) {
        // The leaf container is one more level.
        bool container = leaf[0] != '1';
        std::string in;
        for (size_t i = 0; i < depth; ++i) in += i % 2 ? "{\"k\":" : "[";
        in += leaf;
        for (size_t i = depth; i-- > 0;) in += i % 2 ? "}" : "]";
        auto v = Parse(in, opts);
        bool fits = depth + (container ? 1 : 0) <= limit;
        ASSERT_EQ(v.has_value(), fits) << limit << " " << in;
        if (!fits) {
          EXPECT_TRUE(Is(v.error(), ErrDecode)) << limit << " " << in;
          EXPECT_EQ(v.error().Message(), "exceeded max depth") << limit << " " << in;
        }
      }
    }
  }
}

// A parse on another thread, while this thread holds values of its own
// parse, and parses that run one after another on one thread (whose
// reader state is kept for the next): none sees another's values.
TEST(Parse, ParsesDoNotShareState) {
  const std::string a = R"({"a":[1,2,{"b":"c"}],"d":"e"})";
  Value first = MustParse(a);
  // Thread t's document, t * 30 levels deep: some read by either reader.
  auto nested = [](size_t t) {
    return std::string(t * 30, '[') + "{\"t\":" + std::to_string(t) + "}" + std::string(t * 30, ']');
  };
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&got, &nested, t] {
      for (int i = 0; i < 200; ++i) {
        std::string in = nested(t);
        auto v = Parse(in);
        if (!v) return;
        // A failed parse in between leaves nothing behind.
        if (Parse(std::string(t * 30 + 1, '[') + "{\"x\":").has_value()) return;
        got[t] = Write(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t], nested(t));
  }
  // After a failed deep parse and a failed shallow one, on this thread.
  EXPECT_FALSE(Parse(std::string(100, '[') + "{\"x\":[1,").has_value());
  EXPECT_FALSE(Parse("{\"x\":[1,{\"y\":").has_value());
  Value second = MustParse(R"([{"z":1}])");
  EXPECT_EQ(Write(second), R"([{"z":1}])");
  EXPECT_EQ(Write(first), a);
}

// Parsing, writing, comparing, copying and dropping a very deep value must
// not recurse: run it all on a thread with a small stack.
TEST(Parse, DeepNestingNeedsNoCallStack) {
  struct Job {
    bool ok = false;
  } job;
  auto run = [](void* arg) -> void* {
    const size_t depth = 50000;
    std::string in = std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']');
    ParseOptions opts;
    opts.maxDepth = depth + 1;
    auto v = Parse(in, opts);
    bool ok = v.has_value();
    if (ok) {
      Value copy = *v;
      copy.MutableItems().push_back(Value::Int(1));
      ok = Write(*v) == in && !(copy == *v) && *v == *Parse(in, opts);
      ok = ok && Compact(in).has_value() == false;  // Compact keeps Go's depth limit
    }
    static_cast<Job*>(arg)->ok = ok;
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

TEST(Parse, DuplicateKeys) {
  ParseOptions strict;
  strict.rejectDuplicateKeys = true;
  for (std::string in : {R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"([{"x":{"a":1,"b":2,"a":3}}])"}) {
    auto v = Parse(in, strict);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_TRUE(Is(v.error(), ErrDecode)) << in;
    EXPECT_EQ(v.error().Message(), "json: duplicate key \"a\"") << in;
    // Without the check the last one wins.
    Value plain = MustParse(in);
    if (plain.IsObject()) {
      EXPECT_EQ(plain.Find("a")->Text(), "2");
    }
  }
  // Same key in different objects, and keys that differ only in case, are fine.
  EXPECT_TRUE(Parse(R"({"a":{"a":1},"b":{"a":2},"A":3})", strict).has_value());
  // A syntax error later in the input wins over a duplicate.
  EXPECT_TRUE(Is(Parse(R"({"a":1,"a":2)", strict).error(), ErrSyntax));
}

TEST(Value, NumbersKeepLiteralAndRefuseWhatGoRefuses) {
  struct IntCase {
    std::string lit;
    bool ok;
    int64_t want;
  };
  IntCase ints[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : ints) {
    auto n = Value::Number(c.lit).AsInt();
    EXPECT_EQ(n.has_value(), c.ok) << c.lit;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.want) << c.lit;
    }
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrDecode));
    }
  }
  struct UintCase {
    std::string lit;
    bool ok;
    uint64_t want;
  };
  UintCase uints[] = {
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"-0", false, 0},
      {"-1", false, 0},
      {"7", true, 7},
      {"7.0", false, 0},
  };
  for (const auto& c : uints) {
    auto n = Value::Number(c.lit).AsUint();
    EXPECT_EQ(n.has_value(), c.ok) << c.lit;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.want) << c.lit;
    }
  }
  struct FloatCase {
    std::string lit;
    bool ok;
    double want;
  };
  FloatCase floats[] = {
      {"0.1", true, 0.1},
      {"-0", true, -0.0},
      {"1e3", true, 1000},
      {"5e-324", true, 5e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"1e-400", true, 0},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {std::string(400, '9'), false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
  };
  for (const auto& c : floats) {
    auto d = Value::Number(c.lit).AsFloat();
    EXPECT_EQ(d.has_value(), c.ok) << c.lit;
    if (d && c.ok) {
      EXPECT_EQ(*d, c.want) << c.lit;
    }
  }
  // Parsed numbers keep their text exactly, whatever their size.
  for (const std::string& lit : std::vector<std::string>{"1.50", "-0", "1E+2", "0.000", "1e400",
                                                        "-" + std::string(400, '1') + ".5e-7"}) {
    Value v = MustParse(lit);
    EXPECT_TRUE(v.IsNumber()) << lit;
    EXPECT_EQ(v.Text(), lit);
    EXPECT_EQ(Write(v), lit);
  }
  EXPECT_EQ(*MustParse("-0").AsInt(), 0);
}

TEST(Value, CopiesDoNotSeeMutation) {
  Value orig = MustParse(R"({"a":[1,{"b":2}],"c":"x"})");
  const std::string before = Write(orig);
  Value copy = orig;
  copy.MutableMembers()[0].value.MutableItems()[1].Set("b", Value::Int(3));
  copy.MutableMembers()[0].value.Push(Value::Bool(true));
  copy.Set("c", Value::String("y"));
  copy.Set("d", Value::Null());
  EXPECT_EQ(Write(orig), before);
  EXPECT_EQ(Write(copy), R"({"a":[1,{"b":3},true],"c":"y","d":null})");
  Value built;
  built.Push(Value::Int(1));
  EXPECT_EQ(Write(built), "[1]");
  EXPECT_TRUE(Value::String("x").Items().empty());
}

// Values found in a parsed document keep what they need after the root,
// and every copy of it, is gone: text read in place, text repaired or
// copied during the read, children, long keys.
TEST(Value, OutlivesItsDocument) {
  const std::string longKey(40, 'k');
  std::string in = R"({")" + longKey + R"(":{"s":"a string longer than any inline text","n":[1e400,-0.5]},)" +
                   "\"bad\":\"\xff\xfe\",\"esc\":\"\\u00e9\\n\",\"\\ud800\":true}";
  Value inner, bad, esc, big;
  std::string_view text;
  Member kept;
  {
    Value root = MustParse(in);
    ASSERT_TRUE(root.IsObject());
    inner = root.Members()[0].value;
    kept = root.Members()[0];
    bad = *root.Find("bad");
    // Through members unshared from the document.
    Value copy = root;
    esc = std::move(copy.MutableMembers()[2].value);
    big = inner.Find("n")->Items()[0];
    text = inner.Find("s")->Text();
  }
  // `text` belongs to `inner`'s document, which `inner` keeps alive.
  EXPECT_EQ(text, "a string longer than any inline text");
  EXPECT_EQ(Write(inner), R"({"s":"a string longer than any inline text","n":[1e400,-0.5]})");
  EXPECT_EQ(kept.key, longKey);
  EXPECT_EQ(kept.value, inner);
  EXPECT_EQ(bad.Text(), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(esc.Text(), "\xc3\xa9\n");
  EXPECT_EQ(big.Text(), "1e400");
  EXPECT_EQ(big.RawIn(in), "1e400");

  // Copies made on other threads count the document too.
  std::vector<Value> copies(8);
  {
    Value root = MustParse(in);
    std::vector<std::thread> threads;
    for (Value& c : copies) threads.emplace_back([&c, &root] { c = root.Members()[0].value.Find("n")->Items()[1]; });
    for (auto& t : threads) t.join();
  }
  for (const Value& c : copies) EXPECT_EQ(c.Text(), "-0.5");

  // Moved and self-assigned values stay whole.
  Value a = MustParse(R"(["abcdefghijklmnopqrstuvwxyz"])");
  Value b = std::move(a);
  const Value& self = b;
  b = self;
  EXPECT_EQ(b.Items()[0].Text(), "abcdefghijklmnopqrstuvwxyz");
}

TEST(Value, FindAndFindFold) {
  Value v = MustParse(R"({"Name":1,"name":2,"k":3,"name":4,"\u212a2":5})");
  EXPECT_EQ(v.Find("name")->Text(), "4");  // the last duplicate
  EXPECT_EQ(v.Find("NAME"), nullptr);
  EXPECT_EQ(v.FindFold("Name")->Text(), "1");  // exact match first
  EXPECT_EQ(v.FindFold("NAME")->Text(), "4");
  EXPECT_EQ(v.FindFold("K")->Text(), "3");
  EXPECT_EQ(v.FindFold("k2")->Text(), "5");  // Kelvin sign folds to k
  EXPECT_EQ(v.FindFold("nam"), nullptr);
  struct Case {
    std::string key, probe;
    bool match;
  };
  Case cases[] = {
      {"\xc5\xbf", "S", true},                     // long s
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Latin-1
      {"\xce\xa3", "\xcf\x82", true},              // capital sigma, final sigma
      {"\xd0\x94", "\xd0\xb4", true},              // Cyrillic De
      {"\xc5\xb8", "\xc3\xbf", true},              // Y diaeresis
      {"\xc2\xb5", "\xce\x9c", true},              // micro sign, capital mu
      {"\xc3\x9f", "ss", false},                   // no full folding
      {"\xc4\xb0", "i", false},                    // dotted capital I
      {"ab", "abc", false},
  };
  for (const auto& c : cases) {
    Value o = Value::Object({Member{c.key, Value::Bool(true)}});
    EXPECT_EQ(o.FindFold(c.probe) != nullptr, c.match) << c.key << " / " << c.probe;
  }
}

TEST(Write, StringEscapingMatchesGo) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  Case cases[] = {
      {"a\"b\\c/", true, R"("a\"b\\c/")"},
      {"\n\r\t", true, R"("\n\r\t")"},
      {"\b\f\x01\x1f"s + "\0"s, true, R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"\x7f", true, "\"\x7f\""},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", false, R"("\u2028 \u2029")"},
      {"\xff", true, R"("\ufffd")"},
      {"a\xe2\x82" "b", true, R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"", true, R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in, c.html), c.want) << c.in;
  // Long texts are scanned in blocks: every byte, and the cases above, at
  // every offset of a block read as they do alone.
  auto inner = [](const std::string& q) { return q.substr(1, q.size() - 2); };
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  for (const auto& c : cases) pieces.push_back(c.in);
  for (bool html : {true, false}) {
    for (const std::string& p : pieces) {
      for (size_t pad = 0; pad < 18; ++pad) {
        const std::string head(pad, 'a'), tail(20, 'z');
        EXPECT_EQ(QuoteString(head + p + tail, html), "\"" + head + inner(QuoteString(p, html)) + tail + "\"")
            << gofmt::Quote(p) << " after " << pad << (html ? " html" : "");
      }
    }
  }
  WriteOptions noHTML;
  noHTML.escapeHTML = false;
  Value v = Value::Object({Member{"<k>", Value::String("&")}});
  EXPECT_EQ(Write(v), R"({"\u003ck\u003e":"\u0026"})");
  EXPECT_EQ(Write(v, noHTML), R"({"<k>":"&"})");
}

// Go's quoting written the plainest way: rune by rune.
std::string PlainQuote(std::string_view s, bool html) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const text::Rune r = text::DecodeRune(s.substr(i));
      if (r.value == text::kRuneError && r.size == 1) {
        out += "\\ufffd";
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += s.substr(i, r.size);
      }
      i += r.size;
      continue;
    }
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n' || b == '\r' || b == '\t') {
      out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
    } else if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
      out += gofmt::Sprintf("\\u%04x", b);
    } else {
      out += static_cast<char>(b);
    }
    ++i;
  }
  return out + "\"";
}

// Long texts dense in escapes, runes of every length, separators and bad
// bytes, at every mix: the same as the plain rule. Escapes spend the
// writer's margin and make it grow many times over.
TEST(Write, MixedTextMatchesThePlainRule) {
  const std::string pieces[] = {"plain text ",  "\"",
                                "\\",           "\n",
                                "\t",           "\x01",
                                "<&>",          "\xc3\xa9",
                                "\xe5\xae\x8c", "\xf0\x9f\x9a\x80",
                                "\xe2\x80\xa8", "\xe2\x80\xa9",
                                "\xff",         "\xe2\x82",
                                "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xc0\xaf",     "\xef\xbf\xbd"};
  std::mt19937 rng(64);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t len = rng() % 3 == 0 ? 5000 : rng() % 64;
    while (text.size() < len) text += pieces[rng() % std::size(pieces)];
    for (bool html : {true, false}) {
      ASSERT_EQ(QuoteString(text, html), PlainQuote(text, html)) << gofmt::Quote(text);
    }
  }
}

// Random bytes, drawn mostly from those that start, continue, bound or
// break a rune, next to escapes and plain runs of every length: the same
// as the plain rule whether the output grows as it goes or was reserved
// generously up front (long strings are then written sixteen bytes at a
// time where they can be).
TEST(Write, RandomBytesMatchThePlainRule) {
  const unsigned char edges[] = {0x00, 0x09, 0x0a, 0x1f, '"',  '\\', '<',  '>',  '&',  'a',  0x7f, 0x80,
                                 0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                 0xe1, 0xe2, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(66);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = rng() % 4 == 0 ? rng() % 40 : 150 + rng() % 700;
    while (text.size() < len) {
      switch (rng() % 4) {
        case 0: text.append(rng() % 24, 'x'); break;
        case 1: text.push_back(static_cast<char>(rng() % 256)); break;
        default: text.push_back(static_cast<char>(edges[rng() % std::size(edges)]));
      }
    }
    for (bool html : {true, false}) {
      const std::string want = PlainQuote(text, html);
      ASSERT_EQ(QuoteString(text, html), want) << gofmt::Quote(text);
      WriteOptions opts;
      opts.escapeHTML = html;
      std::string roomy;
      roomy.reserve(text.size() * 8 + 64);
      WriteTo(roomy, Value::String(text), opts);
      ASSERT_EQ(roomy, want) << gofmt::Quote(text);
    }
  }
}

TEST(Write, FloatsAsEncodingJSON) {
  struct Case {
    double in;
    std::string want;
  };
  Case cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want);
    EXPECT_EQ(Write(Value::Float(c.in)), c.want);
  }
  EXPECT_TRUE(Value::Float(std::nan("")).IsNull());
  EXPECT_TRUE(Value::Float(std::numeric_limits<double>::infinity()).IsNull());
}

TEST(Write, NumbersFromUncheckedTextStayJSON) {
  EXPECT_EQ(Write(Value::Array({Value::Number(""), Value::Number("1,\"x\":2"), Value::Number("-1.5e3")})),
            "[0,null,-1.5e3]");
}

TEST(Write, IndentGolden) {
  Value v = MustParse(R"({"a":[1,"x"],"b":{},"c":[],"d":{"e":null,"f":true}})");
  WriteOptions two;
  two.indent = "  ";
  EXPECT_EQ(Write(v, two),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": true\n"
            "  }\n"
            "}");
  WriteOptions prefixed;
  prefixed.prefix = "> ";
  prefixed.indent = "\t";
  EXPECT_EQ(Write(MustParse(R"({"a":[1]})"), prefixed), "{\n> \t\"a\": [\n> \t\t1\n> \t]\n> }");
  EXPECT_EQ(Write(MustParse("[]"), two), "[]");
  EXPECT_EQ(Write(v), R"({"a":[1,"x"],"b":{},"c":[],"d":{"e":null,"f":true}})");
}

TEST(Write, IndentAndCompactText) {
  // Strings and numbers are copied as written (escapes, HTML and all);
  // leading space goes, trailing space stays for Indent only.
  const std::string in = " \n{ \"a\\u0041\" : [ 1.0 , \"<\\/>\" , { } , [ ] ], \"b\":\"\xff\" }\n ";
  EXPECT_EQ(*Compact(in), "{\"a\\u0041\":[1.0,\"<\\/>\",{},[]],\"b\":\"\xff\"}");
  EXPECT_EQ(*Indent(in, "", "  "),
            "{\n  \"a\\u0041\": [\n    1.0,\n    \"<\\/>\",\n    {},\n    []\n  ],\n  \"b\": \"\xff\"\n}\n ");
  EXPECT_EQ(*Indent("[1,2]", "", ""), "[\n1,\n2\n]");
  EXPECT_EQ(*Indent(" 7 ", "#", "  "), "7 ");
  for (std::string bad : {"[1,", "{} x", ""}) {
    EXPECT_TRUE(Is(Compact(bad).error(), ErrSyntax)) << bad;
    EXPECT_TRUE(Is(Indent(bad, "", " ").error(), ErrSyntax)) << bad;
  }
}

TEST(Write, RoundTrip) {
  const std::string in =
      R"({"s":"a\u00e9\n\u2028<>","n":[0,-1.5e-3,12345678901234567890],"o":{"":[],"x":{}},"b":[true,false,null]})";
  Value v = MustParse(in);
  for (bool html : {true, false}) {
    WriteOptions opts;
    opts.escapeHTML = html;
    std::string out = Write(v, opts);
    EXPECT_EQ(MustParse(out), v) << out;
    opts.indent = "  ";
    EXPECT_EQ(MustParse(Write(v, opts)), v);
  }
  EXPECT_EQ(Write(v),
            R"({"s":"aé\n\u2028\u003c\u003e","n":[0,-1.5e-3,12345678901234567890],"o":{"":[],"x":{}},"b":[true,false,null]})");
}

}  // namespace
}  // namespace hv::json
