// The committed tables against the character database they were generated
// from, when Debian's unicode-data files are installed.
#include "base/text/categories.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hv::text {
namespace {

constexpr const char* kUCD = "/usr/share/unicode";

// When the file is absent nothing is read, so the search fails and the answer is false, just as
// for another version.
bool IsVersion15(const std::string& folder) {
  std::ifstream in(folder + "/ReadMe.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find("Version 15.0.0 of the Unicode Standard") != std::string::npos;
}

// Adjacent separators give an empty field, but a trailing one adds nothing: "a;;b" gives "a", "",
// "b", while "a;" gives only "a".
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Two-letter general category of every code point; "Cn" where unlisted.
std::vector<std::string> Categories(const std::string& path) {
  std::vector<std::string> cats(0x110000, "Cn");
  std::ifstream in(path);
  std::string line;
  char32_t first = 0;
  while (std::getline(in, line)) {
    auto f = Split(line, ';');
    if (f.size() < 3) continue;
    char32_t cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    // A large block takes two lines, one ending in ", First>" and one in ", Last>". The first only
    // records where the block starts; the second fills the whole span, as with 4E00 to 9FFF for
    // the CJK ideographs.
    if (f[1].find(", First>") != std::string::npos) {
      first = cp;
      continue;
    }
    // An ordinary line has lo equal to cp, so the loop below writes a single entry.
    char32_t lo = f[1].find(", Last>") != std::string::npos ? first : cp;
    for (char32_t c = lo; c <= cp; ++c) cats[c] = f[2];
  }
  return cats;
}

std::set<char32_t> Props(const std::string& path, const std::set<std::string>& wanted) {
  std::set<char32_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With no '#', find gives npos and the whole line stays. Blank and comment-only lines end up
    // without two fields and are skipped.
    line = line.substr(0, line.find('#'));
    auto f = Split(line, ';');
    if (f.size() != 2 || wanted.count(Trim(f[1])) == 0) continue;
    std::string cps = Trim(f[0]);
    size_t dots = cps.find("..");
    // A single code point has no "..", so dots is npos, substr takes all of cps and hi falls back
    // to lo. "200E..200F" gives 200E and 200F.
    char32_t lo = static_cast<char32_t>(std::stoul(cps.substr(0, dots), nullptr, 16));
    char32_t hi =
        dots == std::string::npos ? lo : static_cast<char32_t>(std::stoul(cps.substr(dots + 2), nullptr, 16));
    for (char32_t c = lo; c <= hi; ++c) out.insert(c);
  }
  return out;
}

TEST(Categories, MatchTheCharacterDatabase) {
  if (!IsVersion15(kUCD)) GTEST_SKIP() << "Unicode 15.0 data files are not installed in " << kUCD;
  auto cats = Categories(std::string(kUCD) + "/UnicodeData.txt");
  auto props =
      Props(std::string(kUCD) + "/PropList.txt",
            {"Other_Default_Ignorable_Code_Point", "Variation_Selector", "Bidi_Control", "Join_Control"});
  int graphicWrong = 0, invisibleWrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // The first letter of the category is enough, since Lu and Ll both count as L. The plain space
    // is Zs, so it needs its own test.
    bool graphic = c == 0x20 || std::string("LMNPS").find(cats[c][0]) != std::string::npos;
    bool invisible = cats[c] == "Cf" || props.count(c) != 0;
    // The counter moves only on a mismatch, because && stops early otherwise. The first five are
    // printed one by one, the rest only counted for the totals below.
    if (IsGraphic15(c) != graphic && graphicWrong++ < 5)
      ADD_FAILURE() << "IsGraphic15 U+" << std::hex << static_cast<uint32_t>(c);
    if (IsInvisible15(c) != invisible && invisibleWrong++ < 5)
      ADD_FAILURE() << "IsInvisible15 U+" << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(graphicWrong, 0);
  EXPECT_EQ(invisibleWrong, 0);
}

// The boundaries that matter to text shown to a person, whether or not the
// data files are here.
TEST(Categories, Boundaries) {
  struct Case {
    char32_t r;
    bool graphic, invisible;
  };
  // The two answers are independent: U+3164 is a letter and U+FE0F a mark by category, yet both
  // are also invisible. U+323AF and U+323B0 straddle the end of an assigned block.
  const Case cases[] = {
      {U' ', true, false},      {U'a', true, false},    {U'\t', false, false},  {0x7F, false, false},
      {0xA0, false, false},     {0xAD, false, true},    {0xE9, true, false},    {0x200B, false, true},
      {0x200D, false, true},    {0x202E, false, true},  {0x2066, false, true},  {0x3164, true, true},
      {0xFE0F, true, true},     {0xFEFF, false, true},  {0xFFFD, true, false},  {0x1F600, true, false},
      {0xE0001, false, true},   {0xE0100, true, true},  {0xE000, false, false}, {0x0378, false, false},
      {0x10FFFF, false, false}, {0x31350, true, false}, {0x323AF, true, false}, {0x323B0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGraphic15(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsInvisible15(c.r), c.invisible) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace hv::text
