/*
 * Runs the UTF-8, case, property, width and escaping functions over tables of inputs and expected
 * results. The tests share no state, so a new case is normally just a new row. Invalid sequences
 * are spelled as \x bytes. A literal such as "\x80" "b" is split because a hex escape would
 * otherwise take the b as one more digit.
 */
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/shell.h"

namespace hv::text {
namespace {

TEST(Utf8, DecodeFirstAndLast) {
  struct Case {
    // Both decoders have the same signature, so a pointer in each row lets one table drive the two
    // of them.
    Rune (*decode)(std::string_view);
    std::string in;
    char32_t rune;
    size_t size;
  };
  const auto first = &DecodeRune;
  const auto last = &DecodeLastRune;
  // A broken sequence costs one byte however long it is: "\xE2\x82" gives U+FFFD with size 1,
  // which leaves \x82 to be decoded next. From the end, "\xE2\x82\xAC\x80" gives the extra \x80
  // alone, as the three bytes before it are already complete.
  const Case cases[] = {
      {first, "", kRuneError, 0},
      {first, "a", 'a', 1},
      {first, "\xC3\xA9x", 0xE9, 2},
      {first, "\xE2\x82\xAC", 0x20AC, 3},
      {first, "\xF0\x9F\x98\x80", 0x1F600, 4},
      {first, "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {first, "\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD is three bytes
      {first, "\x80", kRuneError, 1},          // stray continuation byte
      {first, "\xC0\x80", kRuneError, 1},      // overlong
      {first, "\xE0\x80\x80", kRuneError, 1},  // overlong
      {first, "\xF0\x80\x80\x80", kRuneError, 1},
      {first, "\xED\xA0\x80", kRuneError, 1},      // surrogate
      {first, "\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {first, "\xF5\x80\x80\x80", kRuneError, 1},
      {first, "\xE2\x82", kRuneError, 1},  // truncated
      {first, "\xE2\x28\xA1", kRuneError, 1},
      {first, "\xFF", kRuneError, 1},
      {last, "", kRuneError, 0},
      {last, "ab", 'b', 1},
      {last, "a\xE2\x82\xAC", 0x20AC, 3},
      {last, "\xF0\x9F\x98\x80", 0x1F600, 4},
      {last, "\xE2\x82\xAC\x80", kRuneError, 1},  // continuation byte after a whole rune
      {last, "a\xE2\x82", kRuneError, 1},
      {last, "\xC3", kRuneError, 1},
      {last, "\x80\x80\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Rune r = c.decode(c.in);
    // PrintToString shows unprintable bytes as escapes, so a failing row can be recognised even
    // when its input is not valid text.
    EXPECT_EQ(r.value, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    if (c.decode == first) {
      // In these rows nothing bad follows a good start, so the whole string is valid exactly when
      // its first code point is. Both halves of the test are needed: 'a' also has size 1, and a
      // genuine U+FFFD has the error value but size 3.
      EXPECT_EQ(ValidUTF8(c.in), c.size != 1 || c.rune != kRuneError) << testing::PrintToString(c.in);
    }
  }
}

TEST(Utf8, EncodeRune) {
  // The first four values need one, two, three and four bytes in turn.
  EXPECT_EQ(EncodeRune('A'), "A");
  EXPECT_EQ(EncodeRune(0xE9), "\xC3\xA9");
  EXPECT_EQ(EncodeRune(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeRune(0x1F600), "\xF0\x9F\x98\x80");
  // A surrogate and a value past the last code point both come out as the three bytes of U+FFFD,
  // so the output stays valid UTF-8.
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
  // Two bad bytes side by side stay two U+FFFD here, whereas ToValidUTF8 merges such a run into
  // one.
  EXPECT_EQ(DecodeRunes("a\xC3\xA9\xFF\x80"), std::u32string(U"a\u00E9\uFFFD\uFFFD"));
}

TEST(Utf8, CountAndCut) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);  // each bad byte counts
  // The four are a, the stray \x80, b and one emoji of four bytes.
  EXPECT_EQ(RuneCount("a\x80" "b\xF0\x9F\x98\x80"), 4u);

  // The results are views into string literals, which live as long as the program, so they are
  // still good when the loop compares them.
  struct Cut {
    std::string_view got, want;
  };
  // In "h\xC3\xA9llo" a cut at 2 bytes falls inside the two-byte é: CutBytes steps back and keeps
  // only h, while CutBytesRaw leaves half of é behind. CutRunes with 2 counts h and é and so keeps
  // three bytes.
  const Cut cases[] = {
      {CutRunes("h\xC3\xA9llo", 2), "h\xC3\xA9"},
      {CutRunes("\x80\x80\xC3\xA9", 2), "\x80\x80"},
      {CutRunes("ab", 5), "ab"},
      {CutRunes("ab", 0), ""},
      {CutBytes("h\xC3\xA9llo", 2), "h"},
      {CutBytes("h\xC3\xA9llo", 3), "h\xC3\xA9"},
      {CutBytes("\xE2\x82\xAC", 2), ""},
      {CutBytes("\xF0\x9F\x98\x80" "a", 4), "\xF0\x9F\x98\x80"},
      {CutBytes("\xF0\x9F\x98\x80" "a", 3), ""},
      {CutBytes("a\x80\x80\x80\x80", 3), "a\x80\x80"},      // bad bytes cut anywhere
      {CutBytes("\xE2\x82\xE2\x82\xAC", 3), "\xE2\x82"},  // truncated rune, then a whole one
      {CutBytes("abc", 10), "abc"},
      {CutBytes("abc", 0), ""},
      {CutBytesRaw("h\xC3\xA9llo", 2), "h\xC3"},
      {CutBytesRaw("ab", 9), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Utf8, ToValidUTF8) {
  struct Case {
    std::string in, want;
  };
  // The last row is an encoded surrogate. Its three bytes are each bad, which makes them one run
  // and gives one replacement.
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\x80\x81" "b", "a\xEF\xBF\xBD" "b"},  // one replacement per run
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\x80" "a\x80", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"a\xEF\xBF\xBD\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // a real U+FFFD ends the run
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << testing::PrintToString(c.in);
    // This check does not depend on the want column: whatever comes out must itself be valid.
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(Case, ToUpperAndToLower) {
  struct Case {
    std::string in, upper, lower;
  };
  // Mapping does not always go back: the long s becomes S, and the Kelvin sign becomes k though
  // ToUpper leaves it alone. The byte length can change too, as Ⱥ takes two bytes and its small
  // form three, so a result may not fit in the space of its input. Each code point is mapped
  // without regard to its place in the word, so a capital sigma gives σ and a final ς stays.
  const Case cases[] = {
      {"Hello, World 42", "HELLO, WORLD 42", "hello, world 42"},
      {"h\xC3\xA9llo W\xC3\xB6rld", "H\xC3\x89LLO W\xC3\x96RLD", "h\xC3\xA9llo w\xC3\xB6rld"},
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                     // ß has no single-letter capital
      {"\xE1\xBA\x9E", "\xE1\xBA\x9E", "\xC3\x9F"},             // capital sharp s
      {"\xC3\xBF", "\xC5\xB8", "\xC3\xBF"},                     // ÿ Ÿ
      {"\xC5\xB8", "\xC5\xB8", "\xC3\xBF"},
      {"\xC4\xB0", "\xC4\xB0", "i"},                            // dotted capital I
      {"\xC4\xB1", "I", "\xC4\xB1"},                            // dotless i
      {"\xC5\xBF", "S", "\xC5\xBF"},                            // long s
      {"\xC2\xB5", "\xCE\x9C", "\xC2\xB5"},                     // micro sign
      {"\xE2\x84\xAA", "\xE2\x84\xAA", "k"},                    // Kelvin sign
      {"\xE2\x84\xA6", "\xE2\x84\xA6", "\xCF\x89"},             // Ohm sign
      {"\xC4\x80\xC4\x81\xC5\x8A\xC5\x8B", "\xC4\x80\xC4\x80\xC5\x8A\xC5\x8A",
       "\xC4\x81\xC4\x81\xC5\x8B\xC5\x8B"},                     // Āā Ŋŋ
      {"\xC7\x84\xC7\x85\xC7\x86", "\xC7\x84\xC7\x84\xC7\x84", "\xC7\x86\xC7\x86\xC7\x86"},  // Ǆǅǆ
      {"\xC6\x8F\xC9\x99", "\xC6\x8F\xC6\x8F", "\xC9\x99\xC9\x99"},  // Əə
      {"\xC8\xBA", "\xC8\xBA", "\xE2\xB1\xA5"},                 // Ⱥ ⱥ
      {"\xCE\xA3\xCE\x91\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑς
      {"\xCE\x86\xCF\x8E", "\xCE\x86\xCE\x8F", "\xCE\xAC\xCF\x8E"},  // Ά ώ
      {"\xE1\xBC\x80", "\xE1\xBC\x88", "\xE1\xBC\x80"},         // ἀ Ἀ
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x81",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91"},  // Привет Ё
      {"\xD3\x81\xD3\x80", "\xD3\x81\xD3\x80", "\xD3\x82\xD3\x8F"},  // Ӂ Ӏ
      {"\xD5\xA2\xD5\xA1\xD6\x80", "\xD4\xB2\xD4\xB1\xD5\x90", "\xD5\xA2\xD5\xA1\xD6\x80"},  // բար
      {"\xEF\xBD\x81\xEF\xBC\xA2", "\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // ａＢ
      {"\xE1\xBB\xB9", "\xE1\xBB\xB8", "\xE1\xBB\xB9"},         // ỹ Ỹ
      {"\xE4\xB8\xAD 1", "\xE4\xB8\xAD 1", "\xE4\xB8\xAD 1"},
      {"a\xFF" "b", "A\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b"},  // bad byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << testing::PrintToString(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower) << testing::PrintToString(c.in);
  }
}

TEST(Case, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Comparing lower-case forms would not be enough: σ and ς are both small letters that ToLower
  // leaves alone, yet they must match. Folding here maps one code point to one, so ß matches its
  // capital but never "SS", and "straße" differs from "STRASSE".
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"K", "\xE2\x84\xAA", true},  // Kelvin sign
      {"k", "\xE2\x84\xAA", true},
      {"s", "\xC5\xBF", true},  // long s
      {"S", "\xC5\xBF", true},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß ẞ
      {"stra\xC3\x9F" "e", "STRASSE", false},
      {"\xC4\xB0", "i", false},  // dotted and dotless i stay apart
      {"\xC4\xB1", "I", false},
      {"\xCF\x83", "\xCF\x82", true},  // σ ς
      {"\xCE\xA3", "\xCF\x82", true},
      {"\xC2\xB5", "\xCE\xBC", true},  // micro sign and mu
      {"\xCE\xB8", "\xCF\x91", true},  // θ ϑ
      {"\xCF\xB4", "\xCE\xB8", true},  // ϴ θ
      {"\xC7\x85", "\xC7\x86", true},  // ǅ ǆ
      {"\xC3\x85", "\xE2\x84\xAB", true},  // Å and the Angstrom sign
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", true},
      {"\xEF\xBD\x81", "\xEF\xBC\xA1", true},
      {"a", "\xEF\xBD\x81", false},
      {"\xFF", "\xFE", true},  // both read as U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    // The answer must not depend on the order of the arguments, so each row is tried both ways.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << testing::PrintToString(c.b) << " " << testing::PrintToString(c.a);
  }
}

TEST(Props, IsSpaceTrimSpaceFields) {
  // The run U+2000 to U+200A is sampled at both ends and in the middle.
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  // U+200B comes right after that run. Like U+180E, U+2060 and U+FEFF it is a format character,
  // which shows nothing but does not count as a space.
  const char32_t notSpaces[] = {'a', 0, 0x1C, 0x7F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD};
  for (char32_t r : notSpaces) EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);

  struct Trim {
    std::string in, want;
  };
  // Trimming decodes forwards at the start and backwards at the end, so multi-byte spaces stand on
  // both sides. In " \xFF " the bad byte reads as U+FFFD and is kept as it was.
  const Trim trims[] = {
      {" \t hi there \n", "hi there"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xC2\x85" "a\xC2\x85", "a"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not a space
      {" \xFF ", "\xFF"},
      {"\x85", "\x85"},  // a lone byte is not U+0085
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : trims) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);

  using V = std::vector<std::string_view>;
  // The parentheses round V{...} keep the macro from taking the commas inside the braces as
  // separators between its own arguments.
  EXPECT_EQ(Fields("  a b\t\nc  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields("a\xE2\x80\x83" "b"), (V{"a", "b"}));
  // The fields are pieces of the input, so bad bytes come back unchanged and not as U+FFFD.
  EXPECT_EQ(Fields("\xFF \xFE"), (V{"\xFF", "\xFE"}));
  EXPECT_EQ(Fields("one"), (V{"one"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Fields(""), V{});
}

TEST(Props, IsPrint) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Several rows guard one step of IsPrint each: 0x1FFFF is caught by the mask for the end of a
  // plane, 0x110000 by the upper limit, and 0xE0100 has to fall in the gap between the table's
  // last two ranges. 0x034F shows nothing but is a mark by category, so it counts as printable.
  const Case cases[] = {
      {'a', true},      {' ', true},      {'~', true},      {'\t', false},    {0x7F, false},
      {0x85, false},    {0xA0, false},    {0xAD, false},    {0xE9, true},     {0x034F, true},
      {0x0378, false},  {0x0600, false},  {0x2028, false},  {0x200B, false},  {0x2003, false},
      {0x2065, false},  {0x3000, false},  {0x4E2D, true},   {0xD800, false},  {0xE000, false},
      {0xFEFF, false},  {0xFFFD, true},   {0xFFFE, false},  {0x1F600, true},  {0x1FFFF, false},
      {0xE0001, false}, {0xE0100, true},  {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

TEST(Width, RunesAndStrings) {
  struct Case {
    char32_t r;
    int want;
  };
  // Neighbours can differ: U+3000 is wide and U+303F is not, and U+FF21 is a fullwidth letter
  // while U+FF61 is a halfwidth sign. U+1160 is a Hangul vowel that joins the consonant before it,
  // so it adds no column.
  const Case cases[] = {
      {'a', 1},     {0, 0},        {'\n', 0},     {0x9B, 0},     {0xE9, 1},     {0x0301, 0},
      {0x200B, 0},  {0xFEFF, 0},   {0x1100, 2},   {0x1160, 0},   {0x3000, 2},   {0x303F, 1},
      {0x4E2D, 2},  {0xAC00, 2},   {0xFF21, 2},   {0xFF61, 1},   {0x1F600, 2},  {0x20000, 2},
      {0xFE0F, 0},  {0x2605, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  // Two wide characters and two letters make 2 + 2 + 1 + 1 = 6 columns, though the string has
  // eight bytes.
  EXPECT_EQ(StringWidth("\xE4\xB8\xAD\xE6\x96\x87" "ab"), 6u);
  // The letter takes one column and the combining accent U+0301 none.
  EXPECT_EQ(StringWidth("e\xCC\x81"), 1u);
  EXPECT_EQ(StringWidth("\xFF"), 1u);
  EXPECT_EQ(StringWidth(""), 0u);
}

TEST(Escape, EscapeForKeepsWhatTheCallerAllows) {
  // This range includes the backslash, yet the backslash is still doubled, because EscapeFor looks
  // for it before it asks keep.
  auto ascii = [](char32_t r) { return r >= 0x20 && r <= 0x7E; };
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\b", "a\\\\b"},                      // a backslash doubles, so escapes stay unambiguous
      {"\x1B[2J", "\\u{001B}[2J"},
      {"\xC2\x9B", "\\u{009B}"},                 // C1 control
      {"\xE2\x80\xAE", "\\u{202E}"},             // right-to-left override
      {"\xF0\x9F\x98\x80", "\\u{1F600}"},
      {"\xFF", "\\x{FF}"},
      {"\xE2\x80", "\\x{E2}\\x{80}"},            // a cut sequence goes byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFor(c.in, ascii), c.want) << c.in;
  // A wider keep lets é through as its own two bytes, while the refused tab is padded to four
  // digits.
  EXPECT_EQ(EscapeFor("\xC3\xA9\t", [](char32_t r) { return r != '\t'; }), "\xC3\xA9\\u{0009}");
}

TEST(Escape, ShellQuoteIsOneLiteralWord) {
  struct Case {
    std::string in, want;
  };
  // An empty input still needs its two quotes, or the shell would see no word at all. For two
  // quotes the result is the opening quote, four characters for each of them and the closing
  // quote, ten in all.
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b;$(id) `x` \"q\" \\", "'a b;$(id) `x` \"q\" \\'"},  // nothing else is special inside
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hv::text
