#include <unistd.h>

#include <cstdio>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/log/log.h"
#include "base/log/outputs.h"

namespace hv::log {

Result<std::unique_ptr<File>> File::Open(const std::string& path, uint64_t rotateAbove) {
  HV_TRY(fs::MkdirPrivate(fs::Dir(path)));
  if (auto info = fs::Stat(path); info && static_cast<uint64_t>(info->size) > rotateAbove) {
    // rename(2) replaces an older copy; when it fails the file grows on.
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  fs::Fd fd = HV_TRY(fs::OpenAppendRegular(path, 0600));
  return std::unique_ptr<File>(new File(std::move(fd), path));
}

Status File::Write(std::string_view data) { return fs::WriteAll(fd_.Get(), data, path_); }

namespace detail {

Outputs::Outputs(Destination dest) : dest_(std::move(dest)) {}

std::chrono::system_clock::time_point Outputs::Now() const {
  return dest_.clock ? dest_.clock() : std::chrono::system_clock::now();
}

void Outputs::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // A logger has nowhere to report its own failures.
  if (dest_.stderrFd >= 0) (void)fs::WriteAll(dest_.stderrFd, line, "/dev/stderr");
  if (dest_.file) (void)dest_.file->Write(line);
}

}  // namespace detail
}  // namespace hv::log
