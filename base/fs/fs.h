// Files and folders on POSIX: atomic replacement, private folders, bounded
// reads, removal and an exclusive lock file. Errors read as Go's do
// ("open /a/b: no such file or directory"), carry a PathError payload with
// the errno, and are identified as ErrNotExist, ErrExist or ErrPermission
// where the errno says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fd.h"

namespace hv::fs {

inline const Sentinel ErrNotExist{"file does not exist"};
inline const Sentinel ErrExist{"file already exists"};
inline const Sentinel ErrPermission{"permission denied"};
inline const Sentinel ErrTooLarge{"file too large"};
inline const Sentinel ErrLocked{"file is locked by another process"};
// A symbolic link where only the file itself is taken.
inline const Sentinel ErrSymlink{"refusing to follow a symbolic link"};

// The payload of every error from a failed system call here.
struct PathError {
  std::string op;    // "open", "write", "rename", ...
  std::string path;  // what the call acted on
  int errnum = 0;    // errno
};

// The error "<op> <path>: <errno text>" with its payload and, for ENOENT,
// EEXIST/ENOTEMPTY and EACCES/EPERM, the matching sentinel.
Error PathErr(std::string_view op, std::string_view path, int errnum);
// "<op>: <errno text>" for a failed call that acted on no path, with the
// same payload (an empty path) and identity.
Error SysError(std::string_view op, int errnum);
// Just the errno text, with the same payload and identity.
Error SysError(int errnum);
// "read <path>: file exceeds <limit> bytes", identified as ErrTooLarge: what
// a reader with a cap fails with when there is more.
Error TooLargeErr(std::string_view path, size_t limit);
// The errno text as Go spells it: strerror with a lower-case first letter.
std::string ErrnoText(int errnum);
// The errno an error carries (first PathError along the chain), or 0.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }
inline bool IsExist(const Error& err) { return Is(err, ErrExist); }

// ---- Reading and writing ---------------------------------------------------

// Replaces path with data so that readers see the old or the new content,
// never a mix, and the new content survives a crash once this returns.
// How an atomic write names its temporary: prefix, the target's base name,
// separator, random characters (".<base>.<random>" by default); without
// the base name, prefix and random characters only.
struct AtomicWriteOptions {
  std::string_view tempPrefix = ".";
  std::string_view tempSeparator = ".";
  bool withBaseName = true;
};

// Writes a temporary in the same folder, sets its mode exactly (no umask),
// syncs, renames it over path and syncs the folder. The temporary is
// removed on any failure. Errors name the step.
Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode,
                       const AtomicWriteOptions& opts = {});

// Five readers, which differ in three things: whether a symbolic link as
// the last component is followed, which kinds of file they read, and
// whether they stop at a cap. Errors read "open <path>: ..." or
// "read <path>: ..." and carry a PathError where a call failed.
//
//                        link       kinds read                    cap
//   ReadFile             followed   any (a fifo may block)        none
//   ReadFileLimit        followed   any (a fifo may block)        limit
//   ReadRegularNoFollow  refused    regular files only            limit
//   ReadFileOrStream     followed   regular, fifo, char device    limit
//     (in wait.h: it waits for a pipe or terminal under a context)
//   OpenRegularNoFollow  refused    regular files only            (opens)
// ReadOpened reads the rest of a descriptor one of these opened, within a
// cap.

// The whole file, as a test or a trusted system file is read.
Result<std::string> ReadFile(std::string_view path);
// The file if it holds at most limit bytes; reads no more than limit + 1
// bytes and fails with ErrTooLarge otherwise. Whatever path leads to is
// read, a fifo or a device included: for files the system keeps (/proc).
Result<std::string> ReadFileLimit(std::string_view path, size_t limit);
// For the files a program stores for itself (secrets, tokens, its state):
// the file as OpenRegularNoFollow opens it, at most limit bytes
// (ErrTooLarge beyond).
Result<std::string> ReadRegularNoFollow(std::string_view path, size_t limit);
// Opens path for reading only as a regular file: a symbolic link as its
// last component is refused, never followed (links in the folders above
// it are followed); a fifo does not block the open; a fifo, device,
// socket or folder is refused with "read <path>: not a regular file".
// The descriptor keeps O_NONBLOCK, which reads of a regular file ignore.
Result<Fd> OpenRegularNoFollow(std::string_view path);
// What is left to read of a descriptor opened by one of the above (or
// checked by the caller after opening), at most limit bytes: reads no more
// than limit + 1 and fails with ErrTooLarge beyond; errors name path.
Result<std::string> ReadOpened(const Fd& fd, std::string_view path, size_t limit);
// Opens path for appending as a regular file, creating it with mode perm
// (under the umask) when it is missing, for the files a program appends
// to for itself (its logs): a symbolic link as its last component is
// refused, a fifo never blocks the open, and anything but a regular file
// is refused with "open <path>: not a regular file".
Result<Fd> OpenAppendRegular(std::string_view path, uint32_t perm);
// As OpenAppendRegular, with a descriptor that reads too: for a log that
// looks at what it already holds (its last line, its last byte) before it
// appends.
Result<Fd> OpenReadAppendRegular(std::string_view path, uint32_t perm);

// ---- Metadata ----------------------------------------------------------------

struct FileInfo {
  uint32_t mode = 0;  // st_mode: type and permission bits
  int64_t size = 0;
  uint32_t uid = 0;
  std::chrono::system_clock::time_point modTime;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  uint32_t Perm() const { return mode & 07777; }
};

// stat(2), following symbolic links.
Result<FileInfo> Stat(std::string_view path);
// lstat(2): a symbolic link describes itself.
Result<FileInfo> Lstat(std::string_view path);
// Whether stat(2) succeeds for path (false for any failure).
bool Exists(std::string_view path);
// What the symbolic link at path holds, as readlink(2) gives it (for
// /proc/<pid>/exe: the program's path, with " (deleted)" after it once the
// file is gone). Fails with "readlink <path>: <errno text>", and with
// ENAMETOOLONG for a target longer than PATH_MAX.
Result<std::string> ReadLink(std::string_view path);

// ---- Folders and removal ----------------------------------------------------

enum class ExistingMode {
  Keep,     // leave an existing folder's mode as it is
  Tighten,  // make an existing folder 0700
};

// Creates path and any missing parents, each it creates with mode 0700
// exactly. An existing path must be a folder; with Tighten it ends 0700.
Status MkdirPrivate(std::string_view path, ExistingMode existing = ExistingMode::Keep);

// The names in a folder, sorted by byte, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(std::string_view path);

// Removes a file or an empty folder.
Status Remove(std::string_view path);
// As Remove, but a path that does not exist is not an error.
Status RemoveIfExists(std::string_view path);
// Removes path and everything below it without following symbolic links;
// a path that does not exist is not an error.
Status RemoveAll(std::string_view path);

// ---- Lock file ----------------------------------------------------------------

// An exclusive flock(2) on a file, held until destruction or Unlock().
// The lock belongs to the open file, so it is also exclusive between two
// holders in one process, and it ends with the process.
class FileLock {
 public:
  // Opens (creating with mode 0600) and locks path without waiting; fails
  // with ErrLocked when another holder has it. A symbolic link at path is
  // never followed: it fails with ErrSymlink ("open <path>: refusing to
  // follow a symbolic link") and nothing is made or locked at its target:
  // a lock file is one its program makes itself.
  static Result<FileLock> Acquire(std::string_view path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool Held() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // Releases the lock and closes the file; nothing if not held.
  void Unlock();

 private:
  FileLock(fs::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  fs::Fd fd_;
  std::string path_;
};

// The system's temporary folder: $TMPDIR when set, else /tmp.
std::string TempDir();
// Makes a new folder (mode 0700) named `prefix` and random characters in
// `dir` (TempDir() when empty) and returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view prefix);

}  // namespace hv::fs
