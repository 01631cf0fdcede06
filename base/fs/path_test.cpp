#include "base/fs/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/fs.h"

namespace hv::fs {
namespace {

struct PathCase {
  std::string in, want;
};

TEST(Clean, Table) {
  PathCase cases[] = {
      // Already clean.
      {"abc", "abc"}, {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."}, {"..", ".."},
      {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      // Empty is the current folder.
      {"", "."},
      // Trailing and doubled slashes.
      {"abc/", "abc"}, {"abc/def/", "abc/def"}, {"a/b/c/", "a/b/c"}, {"./", "."}, {"../", ".."},
      {"../../", "../.."}, {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"abc//", "abc"},
      {"//abc", "/abc"}, {"///abc", "/abc"}, {"//abc//", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      // Names that only look like dots.
      {"a/.../b", "a/.../b"}, {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << "clean is idempotent: " << c.want;
  }
}

TEST(Join, Table) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("/", "a", "b"), "/a/b");
  EXPECT_EQ(Join(std::string("/x"), std::string_view("../y"), "z/"), "/y/z");
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
}

TEST(BaseDir, Table) {
  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {"", ".", "."},         {".", ".", "."},          {"/.", ".", "/"},
      {"/", "/", "/"},        {"////", "/", "/"},       {"/foo", "foo", "/"},
      {"x/", "x", "x"},       {"abc", "abc", "."},      {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a/b/c.x", "c.x", "a/b"},
      {"a//b//", "b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Rel, Table) {
  struct Case {
    std::string base, target, want;  // want "err" for an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"a", ".", ".."},
      // Would need the current folder.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(r.has_value()) << c.base << " -> " << c.target << " gave " << *r;
      EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.target;
    }
  }
}

class RealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = Join(::testing::TempDir(), "hvpath.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    char* real = ::realpath(tmpl.c_str(), nullptr);
    root_ = real;
    std::free(real);
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(root_).has_value()); }
  std::string root_;
};

TEST_F(RealPathTest, ResolvesExistingPrefixAndKeepsMissingTail) {
  ASSERT_EQ(::mkdir((root_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/real/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (root_ + "/real/up").c_str()), 0);
  std::ofstream(root_ + "/file") << "x";

  PathCase cases[] = {
      {root_ + "/link", root_ + "/real"},
      {root_ + "/link/sub", root_ + "/real/sub"},
      {root_ + "/link/sub/missing", root_ + "/real/sub/missing"},
      {root_ + "/link/missing/deeper/x", root_ + "/real/missing/deeper/x"},
      {root_ + "/link/up/link/sub", root_ + "/real/sub"},
      {root_ + "//link/./sub/../sub/new//", root_ + "/real/sub/new"},
      {root_ + "/missing/../link/new", root_ + "/real/new"},
  };
  for (const auto& c : cases) {
    auto r = RealPath(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }

  // Relative names start at the current folder.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto rel = RealPath("link/nothing");
  auto abs = Abs("a/../b");
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  EXPECT_EQ(rel.value(), root_ + "/real/nothing");
  EXPECT_EQ(abs.value(), root_ + "/b");

  // A file in the middle is not a missing element.
  auto notDir = RealPath(root_ + "/file/x");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(ErrnoOf(notDir.error()), ENOTDIR);
}

TEST_F(RealPathTest, LinkLoopIsAnError) {
  ASSERT_EQ(::symlink("b", (root_ + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root_ + "/b").c_str()), 0);
  auto r = RealPath(root_ + "/a/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrnoOf(r.error()), ELOOP);
}

}  // namespace
}  // namespace hv::fs
