#include "base/fs/fs.h"
#include "base/fs/mkdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs/path.h"
#include "base/fs/system.h"
#include "base/fs/wait.h"

namespace hv::fs {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = Join(::testing::TempDir(), "hvfs.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).has_value()); }

  std::string Path(std::string_view name) const { return Join(dir_, name); }

  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static uint32_t PermOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::set<std::string> Entries(const std::string& folder) {
    auto names = ReadDirNames(folder);
    EXPECT_TRUE(names.has_value()) << folder;
    return names.has_value() ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
  }

  std::string dir_;
};

// Sets the umask for the scope of a test and restores it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SystemName, IsLinuxHere) { EXPECT_EQ(SystemName(), "linux"); }

TEST(PathErr, TextSentinelAndErrno) {
  struct Case {
    int errnum;
    const Sentinel* sentinel;
    std::string text;
  } cases[] = {
      {ENOENT, &ErrNotExist, "open /x/y: no such file or directory"},
      {EEXIST, &ErrExist, "open /x/y: file exists"},
      {ENOTEMPTY, &ErrExist, "open /x/y: directory not empty"},
      {EACCES, &ErrPermission, "open /x/y: permission denied"},
      {EPERM, &ErrPermission, "open /x/y: operation not permitted"},
      {EISDIR, nullptr, "open /x/y: is a directory"},
  };
  for (const auto& c : cases) {
    Error err = PathErr("open", "/x/y", c.errnum);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(ErrnoOf(err), c.errnum);
    EXPECT_EQ(IsNotExist(err), c.errnum == ENOENT) << c.text;
    for (const Sentinel* s : {&ErrNotExist, &ErrExist, &ErrPermission}) {
      EXPECT_EQ(Is(err, *s), s == c.sentinel) << c.text << " vs " << s->Message();
    }
    // Still visible once wrapped by a caller.
    Error wrapped = Error("loading state").WithCause(err);
    EXPECT_EQ(ErrnoOf(wrapped), c.errnum);
  }
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

using WriteFileAtomicTest = TempDir;

TEST_F(WriteFileAtomicTest, WritesExactModeAndContent) {
  // fchmod is not subject to the umask, so the mode is exactly as asked.
  ScopedUmask mask(077);
  const std::string data("bin\0ary\n", 8);
  for (uint32_t mode : {0600u, 0644u, 0755u, 0400u}) {
    std::string path = Path("f" + std::to_string(mode));
    ASSERT_TRUE(WriteFileAtomic(path, data, mode).has_value());
    EXPECT_EQ(ReadFile(path).value(), data);
    EXPECT_EQ(PermOf(path), mode);
  }
}

TEST_F(WriteFileAtomicTest, ReplacesAndLeavesNoTemporary) {
  std::string path = Path("state.json");
  Put(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(PermOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"state.json"});
}

TEST_F(WriteFileAtomicTest, FailureRemovesTemporary) {
  // The target is a non-empty folder: everything succeeds up to the rename.
  std::string target = Path("taken");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  Put(Join(target, "inside"), "x");
  auto st = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(st.has_value());
  const PathError* pe = As<PathError>(st.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op, "rename");
  EXPECT_EQ(pe->path, target);
  EXPECT_EQ(st.error().Message().rfind("rename " + target + ": ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"taken"});
  EXPECT_EQ(Entries(target), std::set<std::string>{"inside"});

  // The folder does not exist: the temporary cannot even be created.
  auto missing = WriteFileAtomic(Path("no/such/file"), "data", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(As<PathError>(missing.error())->op, "open");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"taken"});
}

TEST_F(WriteFileAtomicTest, LongestNameStillWorks) {
  // The temporary adds a dot and a suffix; a target whose name already
  // uses the whole name length must still be writable.
  std::string path = Path(std::string(255, 'n'));
  ASSERT_TRUE(WriteFileAtomic(path, "data", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "data");
  EXPECT_EQ(Entries(dir_).size(), 1u);
}

using ReadFileTest = TempDir;

TEST_F(ReadFileTest, Limit) {
  std::string path = Path("ten");
  Put(path, "0123456789");
  struct Case {
    size_t limit;
    bool ok;
  } cases[] = {{10, true}, {11, true}, {9, false}, {0, false}};
  for (const auto& c : cases) {
    auto r = ReadFileLimit(path, c.limit);
    EXPECT_EQ(r.has_value(), c.ok) << c.limit;
    if (r.has_value()) {
      EXPECT_EQ(*r, "0123456789");
    } else {
      EXPECT_TRUE(IsExactly(r.error(), ErrTooLarge)) << r.error().Message();
      EXPECT_FALSE(IsNotExist(r.error()));
    }
  }
  Put(Path("empty"), "");
  EXPECT_EQ(ReadFileLimit(Path("empty"), 0).value(), "");
}

TEST_F(ReadFileTest, EndlessSourceStopsAtLimit) {
  // A device with no end proves the read is bounded, not checked after.
  auto r = ReadFileLimit("/dev/zero", 4096);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
}

TEST_F(ReadFileTest, Errors) {
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + Path("nope") + ": no such file or directory");

  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(ErrnoOf(folder.error()), EISDIR);
  EXPECT_EQ(folder.error().Message(), "read " + dir_ + ": is a directory");
}

// A stored file is read only as the regular file it should be: nothing
// in its place makes the reader follow, wait or grow.
TEST_F(ReadFileTest, NoFollowReadsOnlyARegularFile) {
  Put(Path("token"), "secret");
  ASSERT_EQ(::symlink(Path("token").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A fifo with a writer that never writes: a blocking read would wait.
  Fd writer(::open(Path("fifo").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.Valid());
  Put(Path("big"), std::string(100, 'x'));
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("fifo").c_str(), Path("fifo-link").c_str()), 0);
  // The content, or a part of the error's text.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"token", "=secret"},
      {"link", "refusing to follow a symbolic link"},
      {"zero", "refusing to follow a symbolic link"},
      {"fifo", "not a regular file"},
      {"fifo-link", "refusing to follow a symbolic link"},
      {"big", "file exceeds 64 bytes"},
      {"folder", "not a regular file"},
      {"missing", "no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadRegularNoFollow(Path(c.name), 64);
    if (c.want[0] == '=') {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
      EXPECT_EQ(Is(r.error(), ErrSymlink), c.want.find("symbolic link") != std::string::npos) << c.name;
    }
  }
}

// What a person names may be a link, a pipe (<(...), /dev/stdin) or a
// device: each is read to its end as cat would read it, within the cap.
TEST_F(ReadFileTest, FileOrStreamReadsWhatAPersonNames) {
  Put(Path("key"), "secret");
  ASSERT_EQ(::symlink(Path("key").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  Put(Path("big"), std::string(65, 'x'));
  Put(Path("full"), std::string(64, 'x'));
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  // A pipe as a shell's <(...) hands it over: written, then closed.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd readEnd(p[0]);
  {
    Fd writeEnd(p[1]);
    ASSERT_EQ(::write(writeEnd.Get(), "piped\n", 6), 6);
  }
  // A named fifo whose writer comes after the reader has started to wait.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    Fd w(::open(Path("fifo").c_str(), O_WRONLY | O_CLOEXEC));
    if (w.Valid()) (void)!::write(w.Get(), "from fifo", 9);
  });
  struct Case {
    std::string path;
    std::string want;  // "=content", or a part of the error's text
  } cases[] = {
      {Path("key"), "=secret"},
      {Path("link"), "=secret"},
      {Path("full"), "=" + std::string(64, 'x')},
      {"/dev/fd/" + std::to_string(readEnd.Get()), "=piped\n"},
      {Path("fifo"), "=from fifo"},
      {"/dev/null", "="},
      {Path("zero"), "read " + Path("zero") + ": file exceeds 64 bytes"},
      {Path("big"), "read " + Path("big") + ": file exceeds 64 bytes"},
      {Path("folder"), "read " + Path("folder") + ": is a directory"},
      {Path("missing"), "open " + Path("missing") + ": no such file or directory"},
  };
  // Every case runs, so the fifo's writer always meets its reader.
  for (const Case& c : cases) {
    auto r = ReadFileOrStream(nullptr, c.path, 64);
    EXPECT_EQ(r ? "=" + *r : r.error().Message(), c.want) << c.path;
    if (!r) {
      EXPECT_EQ(Is(r.error(), ErrTooLarge), c.want.find("exceeds") != std::string::npos) << c.path;
    }
  }
  writer.join();

  // A fifo that nobody ever writes waits until the context ends, whether
  // it ends before the wait or during it.
  ASSERT_EQ(::mkfifo(Path("silent").c_str(), 0600), 0);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread ender([cancel = cancel] { cancel(); });
  auto silent = ReadFileOrStream(ctx, Path("silent"), 64);
  ender.join();
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(Is(silent.error(), rt::Canceled)) << silent.error().Message();
}

TEST_F(ReadFileTest, ReadLinkGivesWhatTheLinkHolds) {
  Put(Path("file"), "x");
  ASSERT_EQ(::symlink("relative/target", Path("link").c_str()), 0);
  EXPECT_EQ(ReadLink(Path("link")).value_or("?"), "relative/target");
  auto notLink = ReadLink(Path("file"));
  ASSERT_FALSE(notLink.has_value());
  EXPECT_EQ(notLink.error().Message(), "readlink " + Path("file") + ": invalid argument");
  EXPECT_TRUE(IsNotExist(ReadLink(Path("missing")).error()));
}

// A log is appended to only as the regular file it should be: nothing in
// its place makes the writer follow, wait or write into a device.
TEST_F(ReadFileTest, AppendOpensOnlyARegularFile) {
  Put(Path("log"), "one\n");
  ASSERT_EQ(::symlink(Path("log").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("read-fifo").c_str(), 0600), 0);
  // A fifo with a reader opens for writing; it is still refused.
  Fd reader(::open(Path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.Valid());
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::string err;  // a part of the error's text; empty when it opens
  } cases[] = {
      {"log", ""},
      {"new", ""},
      {"link", "refusing to follow a symbolic link"},
      {"zero", "refusing to follow a symbolic link"},
      {"fifo", "not a regular file"},
      {"read-fifo", "not a regular file"},
      {"folder", "not a regular file"},
      {"no-folder/log", "no such file or directory"},
  };
  // The descriptor that also reads sees what is there and appends after it.
  for (const bool reads : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reads ? ", read and append" : ", append"));
      auto fd = reads ? OpenReadAppendRegular(Path(c.name), 0600) : OpenAppendRegular(Path(c.name), 0600);
      if (c.err.empty()) {
        ASSERT_TRUE(fd.has_value()) << fd.error().Message();
        ASSERT_EQ(::write(fd->Get(), "two\n", 4), 4);
        char first = 0;
        EXPECT_EQ(::pread(fd->Get(), &first, 1, 0), reads ? 1 : -1);
      } else {
        ASSERT_FALSE(fd.has_value());
        EXPECT_NE(fd.error().Message().find(c.err), std::string::npos) << fd.error().Message();
        EXPECT_EQ(Is(fd.error(), ErrSymlink), c.err.find("symbolic link") != std::string::npos);
      }
    }
  }
  EXPECT_EQ(ReadFile(Path("log")).value(), "one\ntwo\ntwo\n");
  EXPECT_EQ(ReadFile(Path("new")).value(), "two\ntwo\n");
  EXPECT_EQ(Stat(Path("new"))->Perm() & 0077, 0u);
}

TEST_F(ReadFileTest, StatAndExists) {
  std::string file = Path("f");
  Put(file, "abc");
  std::string link = Path("l");
  ASSERT_EQ(::symlink("f", link.c_str()), 0);
  std::string dangling = Path("d");
  ASSERT_EQ(::symlink("missing", dangling.c_str()), 0);

  auto info = Stat(link);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 3);
  EXPECT_TRUE(Lstat(link)->IsSymlink());
  EXPECT_TRUE(Stat(dir_)->IsDir());
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(dangling));
  EXPECT_TRUE(IsNotExist(Stat(dangling).error()));

  EXPECT_EQ(ReadDirNames(dir_).value(), (std::vector<std::string>{"d", "f", "l"}));
  EXPECT_TRUE(IsNotExist(ReadDirNames(Path("none")).error()));
  EXPECT_EQ(ErrnoOf(ReadDirNames(file).error()), ENOTDIR);
}

using FolderTest = TempDir;

TEST_F(FolderTest, MkdirPrivateCreatesEveryLevel0700) {
  // Even a umask that strips the owner's write bit does not weaken them.
  ScopedUmask mask(0277);
  std::string deep = Path("a/b/c");
  ASSERT_TRUE(MkdirPrivate(deep).has_value());
  for (auto p : {Path("a"), Path("a/b"), deep}) EXPECT_EQ(PermOf(p), 0700u) << p;
  // Again: nothing to do, no error.
  EXPECT_TRUE(MkdirPrivate(deep + "/").has_value());
}

TEST_F(FolderTest, MkdirPrivateExistingMode) {
  std::string parent = Path("shared");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ::chmod(parent.c_str(), 0755);

  ASSERT_TRUE(MkdirPrivate(Join(parent, "mine")).has_value());
  EXPECT_EQ(PermOf(parent), 0755u);  // a parent it did not make is left alone
  ASSERT_TRUE(MkdirPrivate(parent, ExistingMode::Keep).has_value());
  EXPECT_EQ(PermOf(parent), 0755u);
  ASSERT_TRUE(MkdirPrivate(parent, ExistingMode::Tighten).has_value());
  EXPECT_EQ(PermOf(parent), 0700u);
}

TEST_F(FolderTest, MkdirPrivateThroughAFile) {
  std::string file = Path("file");
  Put(file, "x");
  for (auto p : {file, Join(file, "sub")}) {
    auto st = MkdirPrivate(p);
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR) << st.error().Message();
  }
}

TEST_F(FolderTest, MkdirAllUnderTheUmask) {
  ScopedUmask mask(0027);
  std::string existing = Path("old");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_TRUE(MkdirAll(Join(existing, "a/b"), 0755).has_value());
  EXPECT_EQ(PermOf(existing), 0700u);  // what was there keeps its mode
  for (auto p : {Join(existing, "a"), Join(existing, "a/b")}) EXPECT_EQ(PermOf(p), 0750u) << p;
  EXPECT_TRUE(MkdirAll(Join(existing, "a/b"), 0755).has_value());
  std::string file = Path("file");
  Put(file, "x");
  EXPECT_EQ(ErrnoOf(MkdirAll(Join(file, "sub"), 0755).error()), ENOTDIR);
}

TEST_F(FolderTest, RemoveHelpers) {
  std::string file = Path("f");
  Put(file, "x");
  std::string full = Path("full");
  ASSERT_TRUE(MkdirPrivate(Join(full, "sub")).has_value());

  auto notEmpty = Remove(full);
  ASSERT_FALSE(notEmpty.has_value());
  EXPECT_TRUE(IsExist(notEmpty.error())) << notEmpty.error().Message();
  EXPECT_TRUE(Remove(file).has_value());
  EXPECT_TRUE(Remove(Join(full, "sub")).has_value());
  auto gone = Remove(file);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_TRUE(RemoveIfExists(file).has_value());
  EXPECT_TRUE(RemoveAll(Path("never/was")).has_value());
}

TEST_F(FolderTest, RemoveAllDoesNotFollowLinks) {
  // Something outside the tree that a link inside points at.
  std::string outside = Path("outside");
  ASSERT_TRUE(MkdirPrivate(outside).has_value());
  Put(Join(outside, "keep"), "precious");

  std::string tree = Path("tree");
  ASSERT_TRUE(MkdirPrivate(Join(tree, "a/b/c")).has_value());
  Put(Join(tree, "a/file"), "x");
  Put(Join(tree, "a/b/c/deep"), "y");
  ASSERT_EQ(::symlink(outside.c_str(), Join(tree, "a/link").c_str()), 0);
  ASSERT_EQ(::chmod(Join(tree, "a/b").c_str(), 0500), 0);  // unwritable, but ours (root or not)

  auto st = RemoveAll(tree);
  if (::geteuid() != 0) {
    // Without root the 0500 folder cannot be emptied; loosen and retry.
    ASSERT_FALSE(st.has_value());
    ::chmod(Join(tree, "a/b").c_str(), 0700);
    st = RemoveAll(tree);
  }
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(Join(outside, "keep")).value(), "precious");

  // Spelled out: Join would clean the dots away.
  for (auto bad : {outside + "/.", outside + "/..", std::string(".")}) {
    auto r = RemoveAll(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(ErrnoOf(r.error()), EINVAL);
  }
  EXPECT_TRUE(Exists(Join(outside, "keep")));
}

using FileLockTest = TempDir;

TEST_F(FileLockTest, HeldByChildProcess) {
  std::string path = Path("daemon.lock");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = FileLock::Acquire(path);
    char c = lock.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto busy = FileLock::Acquire(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(IsExactly(busy.error(), ErrLocked)) << busy.error().Message();

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  auto mine = FileLock::Acquire(path);
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  EXPECT_TRUE(mine->Held());
  EXPECT_EQ(PermOf(path), 0600u);
}

TEST_F(FileLockTest, ReleaseOnDestructionAndMove) {
  std::string path = Path("lock");
  {
    auto first = FileLock::Acquire(path);
    ASSERT_TRUE(first.has_value());
    // A second holder in the same process is refused too.
    EXPECT_TRUE(Is(FileLock::Acquire(path).error(), ErrLocked));

    FileLock moved = std::move(*first);
    EXPECT_FALSE(first->Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(moved.Path(), path);
    EXPECT_TRUE(Is(FileLock::Acquire(path).error(), ErrLocked));

    FileLock other;
    other = std::move(moved);
    EXPECT_TRUE(other.Held());
    EXPECT_TRUE(Is(FileLock::Acquire(path).error(), ErrLocked));
    other.Unlock();
    EXPECT_FALSE(other.Held());
    auto again = FileLock::Acquire(path);
    ASSERT_TRUE(again.has_value());
    other = std::move(*again);  // held again, released at scope end
  }
  EXPECT_TRUE(FileLock::Acquire(path).has_value());

  auto noFolder = FileLock::Acquire(Path("missing/lock"));
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_TRUE(IsNotExist(noFolder.error()));
}

// A link in the lock's place, to nothing or to a file, is refused: nothing
// appears at a missing target and an existing one is neither changed nor
// locked.
TEST_F(FileLockTest, ALinkIsNeverFollowed) {
  struct Case {
    std::string name;
    bool targetExists;
  } cases[] = {{"dangling", false}, {"to-a-file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Path(c.name + ".target");
    const std::string lock = Path(c.name + ".lock");
    if (c.targetExists) Put(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);

    auto got = FileLock::Acquire(lock);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrSymlink));
    EXPECT_EQ(got.error().Message(), "open " + lock + ": refusing to follow a symbolic link");
    if (!c.targetExists) {
      EXPECT_FALSE(Exists(target));
      continue;
    }
    EXPECT_EQ(ReadFile(target).value_or(""), "kept");
    EXPECT_TRUE(FileLock::Acquire(target).has_value());
  }
}

}  // namespace
}  // namespace hv::fs
