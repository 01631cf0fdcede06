/*
 * Checks how JSON text is bound to records and written back, using two shared records and small
 * local ones where a case needs special fields. Decoding runs from text through Parse to the codec
 * of each field, and the tests look at the bound values, the exact error texts and the sentinel or
 * payload behind them. Encoding is compared with literal output and then decoded again. The tests
 * share only constant input, so they can run in any order.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

namespace hv::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
  static constexpr auto JsonFields() { return Fields(F("name", &Inner::name), F("n", &Inner::n)); }
  bool operator==(const Inner&) const = default;
};

// Holds a nested record, an optional, a vector, a map, a Raw and scalars, so one decode passes
// through many codecs. No field has kOmitEmpty, which is why a default Rec still encodes with all
// its keys.
struct Rec {
  std::string id;
  int64_t generation = 0;
  Inner inner;
  std::optional<int64_t> opt;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  Raw args;
  bool flag = false;
  double ratio = 0;
  uint32_t small = 0;
  static constexpr auto JsonFields() {
    return Fields(F("id", &Rec::id), F("generation", &Rec::generation), F("inner", &Rec::inner),
                           F("opt", &Rec::opt), F("tags", &Rec::tags), F("counts", &Rec::counts),
                           F("args", &Rec::args), F("flag", &Rec::flag), F("ratio", &Rec::ratio),
                           F("small", &Rec::small));
  }
  bool operator==(const Rec&) const = default;
};

// Key case differs from the declared names in "ID", "Generation" and "NAME", so these bind only by
// folding. "extra" matches no field and comes last, so a strict read fails on it only after the
// other keys have matched. The spaces inside "args" show whether Raw keeps its source text.
const char kFull[] =
    R"({"ID":"x","Generation":5,"inner":{"NAME":"n","n":-0},"opt":7,"tags":["a","b"],)"
    R"("counts":{"b":2,"a":1},"args":{ "k" : [1, 2] },"flag":true,"ratio":0.5,"small":7,"extra":{"deep":[1]}})";

TEST(Record, LenientReadsKeysInAnyCaseAndIgnoresUnknown) {
  auto r = Decode<Rec>(kFull);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->generation, 5);
  EXPECT_EQ(r->inner, (Inner{"n", 0}));
  EXPECT_EQ(r->opt, 7);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(r->args.bytes, R"({ "k" : [1, 2] })");  // exact bytes, white space kept
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_EQ(r->small, 7u);
}

TEST(Record, StrictRefusesUnknownKeysAndTrailingData) {
  auto r = Decode<Rec>(kFull, Strict());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unknown field \"extra\"");
  EXPECT_TRUE(Is(r.error(), ErrDecode));
  // Unknown keys inside a nested record are refused too.
  EXPECT_FALSE(Decode<Rec>(R"({"inner":{"zzz":1}})", Strict()).has_value());
  // Unknown keys in a map are just entries.
  EXPECT_TRUE(Decode<Rec>(R"({"counts":{"zzz":1}})", Strict()).has_value());

  // `id` is compared only when the strict read succeeds, so it is left empty in the rows that
  // strict mode refuses.
  struct Case {
    std::string in;
    bool lenientOK, strictOK;
    std::string id;
  };
  Case cases[] = {
      {R"({"id":"a"})", true, true, "a"},
      {"{\"id\":\"a\"} \n", true, true, "a"},
      {R"({"id":"a"} x)", false, false, ""},
      {R"({"id":"a"}{"id":"b"})", false, false, ""},
      {"", false, true, ""},  // empty input reads as {} when strict
      {" \t\n", false, true, ""},
      {"null", true, true, ""},
  };
  // The "null" row succeeds in both modes because the record codec returns without touching the
  // fields, leaving `id` empty.
  for (const auto& c : cases) {
    EXPECT_EQ(Decode<Rec>(c.in, Lenient()).has_value(), c.lenientOK) << c.in;
    auto s = Decode<Rec>(c.in, Strict());
    EXPECT_EQ(s.has_value(), c.strictOK) << c.in;
    if (s) {
      EXPECT_EQ(s->id, c.id) << c.in;
    }
  }
  // allowTrailing is independent of the mode: the text after the first value is now ignored, while
  // unknown keys would still be refused.
  DecodeOptions trailing = Strict();
  trailing.allowTrailing = true;
  auto t = Decode<Rec>(R"({"id":"a"} x)", trailing);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "a");
  EXPECT_EQ(Decode<Rec>("").error().Message(), "unexpected end of JSON input");
}

TEST(Record, NullAbsentAndEmpty) {
  // The record is filled beforehand and read with DecodeInto, since Decode starts from a fresh
  // object and could not show what null clears and what it keeps.
  Rec r;
  r.opt = 1;
  r.tags = {"x"};
  r.counts = {{"x", 1}};
  r.id = "keep";
  ASSERT_TRUE(DecodeInto(R"({"opt":null,"tags":null,"counts":null,"id":null})", r).has_value());
  EXPECT_FALSE(r.opt.has_value());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.counts.empty());
  EXPECT_EQ(r.id, "keep");  // null leaves a scalar as it was

  auto absent = Decode<Rec>("{}");
  EXPECT_FALSE(absent->opt.has_value());
  EXPECT_TRUE(absent->args.empty());
  // A Raw field takes null as text like any other value, so "args" holds the four bytes "null"
  // here, while an absent key leaves it empty. Likewise an optional given 0 is set, not empty.
  auto zero = Decode<Rec>(R"({"opt":0,"tags":[],"args":null})");
  EXPECT_EQ(zero->opt, 0);
  EXPECT_TRUE(zero->tags.empty());
  EXPECT_EQ(zero->args.bytes, "null");
  EXPECT_EQ(Decode<Rec>(R"({"args":{}})")->args.bytes, "{}");
  // Raw copies the source span, so the escape stays as written and is not turned into the
  // character.
  EXPECT_EQ(Decode<Rec>("{\"args\":\"a\\u00e9\"}")->args.bytes, "\"a\\u00e9\"");
  // Strict empty input is {}, and a Raw read from it is "{}".
  EXPECT_EQ(Decode<Raw>("", Strict())->bytes, "{}");
}

TEST(Record, ExactKeyPreferredAndLastDuplicateWins) {
  // The two names differ only in case, so a matcher that folded first would send both keys to
  // `lower`.
  struct Two {
    std::string lower, upper;
    static constexpr auto JsonFields() { return Fields(F("name", &Two::lower), F("Name", &Two::upper)); }
  };
  auto t = Decode<Two>(R"({"name":"a","Name":"b"})");
  EXPECT_EQ(t->lower, "a");
  EXPECT_EQ(t->upper, "b");
  // A key matching no field exactly goes to the first field it folds to.
  t = Decode<Two>(R"({"Name":"b","NAME":"c"})");
  EXPECT_EQ(t->lower, "c");
  EXPECT_EQ(t->upper, "b");

  // Members are bound in input order and each one overwrites the field, so the later value stays,
  // even if the two keys differ in case.
  EXPECT_EQ(Decode<Rec>(R"({"id":"a","id":"b"})")->id, "b");
  EXPECT_EQ(Decode<Rec>(R"({"id":"a","ID":"b"})")->id, "b");
  EXPECT_EQ(Decode<Rec>(R"({"\u0069d":"esc"})")->id, "esc");

  DecodeOptions exact;
  exact.exactKeyCase = true;
  // With exact case, "ID" is just an unknown key: lenient mode skips it and `id` keeps its
  // default, while strict mode below reports it.
  EXPECT_EQ(Decode<Rec>(R"({"ID":"a"})", exact)->id, "");
  exact.mode = Mode::Strict;
  EXPECT_EQ(Decode<Rec>(R"({"ID":"a"})", exact).error().Message(), "json: unknown field \"ID\"");

  DecodeOptions noDup;
  noDup.rejectDuplicateKeys = true;
  EXPECT_TRUE(Is(Decode<Rec>(R"({"id":"a","id":"b"})", noDup).error(), ErrDecode));
  // Duplicates are judged on the key text, not on the field it binds to, so "id" and "ID" pass
  // although both go to `id`.
  EXPECT_TRUE(Decode<Rec>(R"({"id":"a","ID":"b"})", noDup).has_value());
  DecodeOptions shallow;
  // The outer object uses up the one allowed level, so the nested {} is refused.
  shallow.maxDepth = 1;
  EXPECT_TRUE(Is(Decode<Rec>(R"({"inner":{}})", shallow).error(), ErrDecode));
}

TEST(Record, TypeErrorsReadAsGo) {
  struct Case {
    std::string in, want;
  };
  // Integers refuse a fraction or exponent even when the value is whole, as 1e3 shows.
  // 9223372036854775808 and 4294967296 are each one above the largest int64 and uint32. An array
  // element adds no index to the path, so the bad item in "tags" is reported under "tags" with the
  // element's type, and an optional is reported under the type it wraps.
  Case cases[] = {
      {R"({"generation":"5"})", "json: cannot unmarshal string into field generation of type int64"},
      {R"({"generation":1.5})", "json: cannot unmarshal number 1.5 into field generation of type int64"},
      {R"({"generation":1e3})", "json: cannot unmarshal number 1e3 into field generation of type int64"},
      {R"({"generation":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field generation of type int64"},
      {R"({"small":4294967296})", "json: cannot unmarshal number 4294967296 into field small of type uint32"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint32"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field ratio of type float64"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field inner.n of type int64"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"opt":true})", "json: cannot unmarshal bool into field opt of type int64"},
      {"[]", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Rec>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrDecode));
    EXPECT_NE(As<UnmarshalTypeError>(r.error()), nullptr);
  }
  // The payload carries the same parts as the message, with the path joined by a dot through the
  // nested record.
  auto bad = Decode<Rec>(R"({"inner":{"n":true}})");
  const auto* p = As<UnmarshalTypeError>(bad.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, "bool");
  EXPECT_EQ(p->field, "inner.n");
  EXPECT_EQ(p->type, "int64");
  // Syntax errors come through as such.
  EXPECT_TRUE(Is(Decode<Rec>(R"({"id":)").error(), ErrSyntax));
}

TEST(Record, NarrowFieldsRefuseWhatTheyCannotHold) {
  struct Narrow {
    float f = 0;
    int8_t i = 0;
    static constexpr auto JsonFields() { return Fields(F("f", &Narrow::f), F("i", &Narrow::i)); }
  };
  struct Case {
    std::string in, err;
  };
  // The largest float is about 3.4028e38, so 3.4e38 fits. -3.5e38 does not, and is caught because
  // the range check uses the absolute value. For int8 the limits are -128 and 127, so 128 and -129
  // are the first values refused on each side.
  Case cases[] = {
      {R"({"f":3.4e38,"i":-128})", ""},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e39 into field f of type float32"},
      {R"({"f":-3.5e38})", "json: cannot unmarshal number -3.5e38 into field f of type float32"},
      {R"({"i":128})", "json: cannot unmarshal number 128 into field i of type int8"},
      {R"({"i":-129})", "json: cannot unmarshal number -129 into field i of type int8"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Narrow>(c.in);
    EXPECT_EQ(r.has_value() ? "" : r.error().Message(), c.err) << c.in;
  }
}

TEST(Record, OmitEmptyWritesOnlySetFieldsInDeclaredOrder) {
  struct Sparse {
    std::string a;
    int64_t b = 0;
    bool c = false;
    std::vector<int> d;
    std::map<std::string, int> e;
    std::optional<std::string> f;
    Raw g;
    double h = 0;
    static constexpr auto JsonFields() {
      return Fields(F("a", &Sparse::a, kOmitEmpty), F("b", &Sparse::b, kOmitEmpty),
                             F("c", &Sparse::c, kOmitEmpty), F("d", &Sparse::d, kOmitEmpty),
                             F("e", &Sparse::e, kOmitEmpty), F("f", &Sparse::f, kOmitEmpty),
                             F("g", &Sparse::g, kOmitEmpty), F("h", &Sparse::h, kOmitEmpty));
    }
  };
  Sparse s;
  EXPECT_EQ(Encode(s), "{}");
  // Set out of declared order on purpose: the output still follows JsonFields, giving b, f, h.
  s.h = 0.5;
  s.b = 3;
  s.f = "";  // present, though empty
  EXPECT_EQ(Encode(s), R"({"b":3,"f":"","h":0.5})");
}

TEST(Record, EncodeGoldenAndRoundTrip) {
  EXPECT_EQ(Encode(Rec{}),
            R"({"id":"","generation":0,"inner":{"name":"","n":0},"opt":null,"tags":[],"counts":{},)"
            R"("args":null,"flag":false,"ratio":0,"small":0})");
  Rec r;
  r.id = "<x&y>";
  r.generation = -9;
  r.inner = {"\xe2\x80\xa8", 4};
  r.opt = 0;
  r.tags = {"t"};
  // std::map orders its keys by byte, so "B" comes before "a" and "z" whatever the order here.
  r.counts = {{"z", 1}, {"B", 2}, {"a", 3}};
  r.args.bytes = R"({"k": [1, 2]})";
  r.flag = true;
  r.ratio = 1e21;
  r.small = 4294967295u;
  const std::string out = Encode(r);
  EXPECT_EQ(out,
            R"({"id":"\u003cx\u0026y\u003e","generation":-9,"inner":{"name":"\u2028","n":4},"opt":0,)"
            R"("tags":["t"],"counts":{"B":2,"a":3,"z":1},"args":{"k":[1,2]},"flag":true,"ratio":1e+21,)"
            R"("small":4294967295})");
  auto back = Decode<Rec>(out, Strict());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  Rec want = r;
  // Raw bytes are parsed and written out again on encoding, which drops the space after the colon
  // and comma, so the round trip gives equal JSON but not equal bytes.
  want.args.bytes = R"({"k":[1,2]})";
  EXPECT_EQ(*back, want);
  // Raw bytes that do not parse are written as null rather than as broken JSON.
  Rec bad;
  bad.args.bytes = "{oops";
  EXPECT_NE(Encode(bad).find(R"("args":null)"), std::string::npos);
}

TEST(Record, FromValueBindsParsedValues) {
  const std::string in = R"([{"id":"a","args":[ 1 ]},{"id":"b"}])";
  // `in` has to outlive this line unchanged, because the value's spans are offsets into it and the
  // first FromValue call uses them to cut out "[ 1 ]" with its spaces.
  Value v = *Parse(in);
  std::vector<Rec> recs;
  ASSERT_TRUE(FromValue(v, recs, Lenient(), in).has_value());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].args.bytes, "[ 1 ]");
  EXPECT_EQ(recs[1].id, "b");
  // Without the input (or with text it did not come from), a Raw field
  // gets the value written out.
  ASSERT_TRUE(FromValue(v, recs).has_value());
  EXPECT_EQ(recs[0].args.bytes, "[1]");
  // The span of "args" is 18 to 23, far past the two bytes of "[]", so no source text can be cut
  // out and the codec falls back to Write.
  ASSERT_TRUE(FromValue(v, recs, Lenient(), "[]").has_value());
  EXPECT_EQ(recs[0].args.bytes, "[1]");
}

}  // namespace
}  // namespace hv::json
