// The outside peers that benchmarks compare our code against, in plain
// system calls only: nothing of ours runs on their side of a ratio.
// Header only; never used by a program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace hv::testing::plain {

struct SpawnOptions {
  bool setsid = false;  // a session of its own, as our runs start commands
  // Standard input from /dev/null, standard output and error each into a
  // pipe that is read to its end; otherwise all three are as `nullStreams`
  // says.
  bool pipes = false;
  // With pipes: standard output read by a thread of its own, as a run's
  // copier reads a stream with output (until the pipe is empty, then a
  // wait in poll), and standard error by the calling thread the same way,
  // rather than both by the calling thread through one poll.
  bool readerThreads = false;
  // Without pipes: all three from and into /dev/null, as proc::Start
  // gives a child by default; otherwise all three are inherited.
  bool nullStreams = false;
  // An empty environment rather than ours.
  bool emptyEnv = false;
};

namespace detail {

// Reads both descriptors to their end and closes them; the bytes read,
// or -1 on an error.
inline int64_t DrainBoth(int out, int err) {
  std::vector<char> buf(64 * 1024);
  int64_t got = 0;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      got = -1;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        got += n;
        continue;
      }
      if (n < 0) got = -1;
      ::close(p.fd);
      p.fd = -1;
      open--;
    }
    if (got < 0) break;
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return got;
}

// Reads `fd` to its end and closes it: reads until the pipe is empty, then
// waits in poll. The bytes read, or -1 on an error.
inline int64_t DrainOne(int fd) {
  std::vector<char> buf(32 * 1024);
  int64_t got = 0;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      got += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd p{fd, POLLIN, 0};
    if (n < 0 && errno == EAGAIN && (::poll(&p, 1, -1) >= 0 || errno == EINTR)) continue;
    ::close(fd);
    return n < 0 ? -1 : got;
  }
}

// Reads `out` on a thread of its own while the calling thread reads `err`;
// both through DrainBoth when no thread can be had.
inline int64_t DrainEach(int out, int err) {
  int64_t gotOut = 0;
  std::thread outReader;
  try {
    outReader = std::thread([&] { gotOut = DrainOne(out); });
  } catch (const std::system_error&) {
    return DrainBoth(out, err);
  }
  const int64_t gotErr = DrainOne(err);
  outReader.join();
  return gotOut < 0 || gotErr < 0 ? -1 : gotOut + gotErr;
}

}  // namespace detail

// Starts argv[0] with posix_spawnp (searched in PATH unless it holds a
// "/") and reaps it with waitpid: the bytes it wrote into the pipes (0
// without them), or -1 when it could not start, a read failed or it did
// not exit with 0.
inline int64_t SpawnWait(const std::vector<const char*>& argv, const SpawnOptions& opts = {}) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  if (opts.setsid) ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  bool ok = true;
  if (opts.pipes) {
    ok = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else if (opts.nullStreams) {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  char* noEnv[] = {nullptr};
  pid_t pid = -1;
  ok =
      ok && ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), opts.emptyEnv ? noEnv : environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  for (int fd : {out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  int64_t got = 0;
  if (opts.pipes) {
    got = !ok                  ? -1
          : opts.readerThreads ? detail::DrainEach(out[0], err[0])
                               : detail::DrainBoth(out[0], err[0]);
    if (!ok) {
      for (int fd : {out[0], err[0]}) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  if (!ok) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return got;
}

// Sends all of `data` on a connected socket (no SIGPIPE when the other
// end has gone); false when it could not.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace hv::testing::plain
