#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt/fmt.h"
#include "base/log/log.h"
#include "base/log/outputs.h"

namespace hv::log {
namespace {

// "open /a/b: permission denied", as Go spells system errors.
Error SysErr(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Errorf("%s %s: %s", op, path, text);
}

// Creates dir and its missing parents with mode 0700.
Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return Ok();
  if (size_t slash = dir.find_last_not_of('/'); slash != std::string::npos) {
    if (size_t parent = dir.rfind('/', slash); parent != std::string::npos && parent > 0) {
      HV_TRY(MkdirAll(dir.substr(0, parent)));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysErr("mkdir", dir, errno);
  return Ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<File>> File::Open(const std::string& path, uint64_t rotateAbove) {
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    HV_TRY(MkdirAll(path.substr(0, slash)));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > rotateAbove) {
    // rename(2) replaces an older copy; when it fails the file grows on.
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("open", path, errno);
  return std::unique_ptr<File>(new File(fd, path));
}

File::~File() { ::close(fd_); }

Status File::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

namespace detail {

Outputs::Outputs(Destination dest) : dest_(std::move(dest)) {}

std::chrono::system_clock::time_point Outputs::Now() const {
  return dest_.clock ? dest_.clock() : std::chrono::system_clock::now();
}

void Outputs::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // A logger has nowhere to report its own failures.
  if (dest_.stderrFd >= 0) (void)WriteAll(dest_.stderrFd, line, "/dev/stderr");
  if (dest_.file) (void)dest_.file->Write(line);
}

}  // namespace detail
}  // namespace hv::log
