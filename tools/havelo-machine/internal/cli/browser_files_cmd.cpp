// `browser-files` (hidden): one confined folder request on standard input,
// answered in JSON on standard output.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fd.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/browserfiles/browserfiles.h"

namespace hv::machine::cli {

Status CmdBrowserFiles(const Invocation& inv) {
  // The answer is collected in memory and handed to the invocation's
  // writer, like every command's output; any failure is the one refusal.
  fs::Fd answer(::memfd_create("browser-files", MFD_CLOEXEC));
  if (!answer) return browserfiles::ErrFolderActionRefused;
  HV_TRY(browserfiles::Run(inv.io.stdinFd, answer.Get()));
  std::string text;
  char buf[16 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(answer.Get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return browserfiles::ErrFolderActionRefused;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  inv.io.out(text);
  return Ok();
}

}  // namespace hv::machine::cli
