// The pairing state file: confined to the program folder, private, small,
// and strictly valid.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "apps/desktop/agent/internal/nativepair/host.h"
#include "apps/desktop/agent/internal/privatefile/privatefile.h"
#include "base/fs/fs.h"

namespace hv::agentd::nativepair {

// Tries the inactive form first and the full one second; bytes that fit neither come back as the
// second reading's error.
Result<PairingState> DecodeState(std::string_view bytes) {
  InactiveState inactive;
  // A record with active false that still carries a transcript or a signature does not pass here
  // and must satisfy the full form.
  if (Strict(bytes, inactive) && !inactive.active && (!inactive.transcript || inactive.transcript->empty()) &&
      inactive.desktopSignature.empty()) {
    return PairingState{};
  }
  PairingState st;
  HV_TRY(Strict(bytes, st));
  return st;
}

Result<PairingState> ReadState(const std::string& folder) {
  const std::string name(kStateName);
  const std::string path = folder + "/" + name;
  // Both lookups below go through this descriptor, so renaming the folder meanwhile cannot lead
  // them to different folders.
  fs::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fs::PathErr("open", folder, errno);

  struct stat st {};
  // A symlink is described itself, not its target, and so fails the regular-file test.
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::PathErr("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFrame)) return ErrRefused;

  // O_NONBLOCK: a fifo put in its place between the two looks must not
  // hold the open.
  fs::Fd file(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fs::PathErr("open", path, errno);
  // Fills st again from the opened file, since the name may have changed hands after the first
  // look; the buffer is sized from this result.
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFrame) ||
      !privatefile::Check(file.Get())) {
    return ErrRefused;
  }

  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(file.Get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after fstat; decoding would take the unfilled zero bytes for
    // content.
    if (n <= 0) return ErrRefused;
    got += static_cast<size_t>(n);
  }
  return DecodeState(bytes);
}

}  // namespace hv::agentd::nativepair
