/*
 * Checks descriptor ownership, write failures, error identity and line scanning against real
 * devices and in-memory readers. /dev/null and /dev/full give predictable success and ENOSPC
 * without touching a disk. The scanning tests feed the same input in pieces of several sizes, so a
 * result that depended on where a read ends would show up. Each table row holds the input, the
 * lines that must arrive and whether the scan must fail.
 */
#include "base/fs/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/lines.h"

namespace hv::fs {
namespace {

TEST(Fd, ClosesOnceOwnedAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    // F_GETFD succeeds only for an open descriptor, so this shows that the move left raw open.
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  // Both destructors have run by now. The moved-from a held -1 and closed nothing, and b closed
  // raw.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(c.Close("/dev/null").has_value());
  EXPECT_FALSE(c.Valid());
  EXPECT_TRUE(c.Close("/dev/null").has_value());  // nothing left to close
}

TEST(WriteAll, FailureNamesThePathAndSaysHowMuchWasWritten) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  // A start value the call cannot produce for four bytes of data, so the 0 expected below proves
  // that written is set on failure too.
  size_t written = 99;
  Status st = WriteAll(full.Get(), "data", "/dev/full", &written);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(ErrnoOf(st.error()), ENOSPC);
  EXPECT_EQ(written, 0u);

  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(WriteAll(null.Get(), std::string(1 << 20, 'x'), "/dev/null", &written).has_value());
  EXPECT_EQ(written, size_t{1} << 20);
}

TEST(SysError, TextPayloadAndIdentity) {
  Error withOp = SysError("poll", EBADF);
  EXPECT_EQ(withOp.Message(), "poll: bad file descriptor");
  EXPECT_EQ(ErrnoOf(withOp), EBADF);
  Error bare = SysError(ENOENT);
  EXPECT_EQ(bare.Message(), "no such file or directory");
  EXPECT_TRUE(IsNotExist(bare));
  EXPECT_TRUE(Is(SysError("bind", EACCES), ErrPermission));
}

struct Line {
  std::string text;
  bool terminated;
  // EXPECT_EQ on two vectors of Line compares element by element and needs this operator.
  bool operator==(const Line& o) const { return text == o.text && terminated == o.terminated; }
};

// Scans input with a cap of 4 bytes, reading `step` bytes at a time.
std::pair<std::vector<Line>, Status> Scan(const std::string& input, size_t step) {
  size_t pos = 0;
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    // Once pos reaches the end, k is 0, which the scanner takes as the end of input. With step 3,
    // the 8 bytes of "ab\nabcde" arrive in pieces of at most 3.
    size_t k = std::min({n, step, input.size() - pos});
    input.copy(buf, k, pos);
    pos += k;
    return k;
  };
  std::vector<Line> lines;
  Status st = ScanLines(read, 4, [&](std::string_view line, bool terminated) {
    lines.push_back({std::string(line), terminated});
    return Ok();
  });
  return {lines, st};
}

TEST(ScanLines, LinesTornTailAndCap) {
  struct Case {
    std::string input;
    std::vector<Line> lines;
    bool tooLong;
  } cases[] = {
      {"", {}, false},
      {"a\n\nbcde\n", {{"a", true}, {"", true}, {"bcde", true}}, false},
      {"a\r\nb", {{"a\r", true}, {"b", false}}, false},  // only the line feed is taken off
      {"abcd", {{"abcd", false}}, false},                // a torn last line at the cap
      {"a\nabcde\nb\n", {{"a", true}}, true},            // lines before the long one arrive
      {"ab\nabcde", {{"ab", true}}, true},               // a long torn tail too
  };
  for (const Case& c : cases) {
    // Step 1 puts a read boundary between all bytes, 3 splits lines in the middle, and 64 exceeds
    // every input here.
    for (size_t step : {size_t{1}, size_t{3}, size_t{64}}) {
      auto [lines, st] = Scan(c.input, step);
      EXPECT_EQ(lines, c.lines) << c.input << " step " << step;
      // Both sides are booleans, so a row that should succeed also fails the test if
      // ErrLineTooLong turns up.
      EXPECT_EQ(!st.has_value() && Is(st.error(), ErrLineTooLong), c.tooLong) << c.input;
      if (c.tooLong) {
        EXPECT_EQ(st.error().Message(), "a line is longer than 4 bytes");
      }
    }
  }
}

// A cap on the whole: a file of exactly the cap reads whole, a longer one
// fails, naming the cap, after the lines that end within it, however the
// reads fall.
TEST(ScanLines, ReadAtMostCapsTheWhole) {
  struct Case {
    std::string input;
    std::vector<Line> lines;
    bool tooLarge;
  } cases[] = {
      {"", {}, false},
      {"ab\ncd\n", {{"ab", true}, {"cd", true}}, false},  // exactly 6 bytes
      {"ab\ncd", {{"ab", true}, {"cd", false}}, false},
      {"ab\ncd\ne", {{"ab", true}, {"cd", true}}, true},  // one byte over
      {"ab\ncde\n", {{"ab", true}}, true},                // a line across the cap is not delivered
      {"abcdefghij", {}, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{4}, size_t{64}}) {
      size_t pos = 0;
      ReadFn read = ReadAtMost(
          [&](char* buf, size_t n) -> Result<size_t> {
            size_t k = std::min({n, step, c.input.size() - pos});
            c.input.copy(buf, k, pos);
            pos += k;
            return k;
          },
          "/f", 6);
      std::vector<Line> lines;
      // The line cap of 16 is longer than any input in the table, so only the cap of 6 on the
      // whole can make the scan fail.
      Status st = ScanLines(read, 16, [&](std::string_view line, bool terminated) {
        lines.push_back({std::string(line), terminated});
        return Ok();
      });
      EXPECT_EQ(lines, c.lines) << c.input << " step " << step;
      // pos counts what was taken from the underlying reader. Six bytes are allowed and a seventh
      // proves there is more, so even the 10-byte input must stop at 7.
      EXPECT_LE(pos, 7u) << "read past the byte that tells; " << c.input << " step " << step;
      ASSERT_EQ(st.has_value(), !c.tooLarge) << c.input << " step " << step;
      if (c.tooLarge) {
        EXPECT_TRUE(Is(st.error(), ErrTooLarge));
        EXPECT_EQ(st.error().Message(), "read /f: file exceeds 6 bytes");
      }
    }
  }
}

TEST(ScanLines, StopsOnTheCallersOrTheReadersError) {
  Status stopped = ScanLines([](char*, size_t) -> Result<size_t> { return Error("read: broken"); }, 4,
                             [](std::string_view, bool) { return Ok(); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "read: broken");

  int calls = 0;
  // The reader hands over both lines at once and then reports the end. One call to the callback
  // therefore shows that its error stops the scan even with "y" already read.
  Status byCaller = ScanLines(
      [done = false](char* buf, size_t) mutable -> Result<size_t> {
        if (done) return size_t{0};
        done = true;
        std::string("x\ny\n").copy(buf, 4);
        return size_t{4};
      },
      4,
      [&](std::string_view, bool) -> Status {
        ++calls;
        return Error("stop");
      });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(byCaller.has_value());
  EXPECT_EQ(byCaller.error().Message(), "stop");
}

}  // namespace
}  // namespace hv::fs
