// For tests: a fresh folder, removed with everything in it when the object
// goes away. Header only; never used by a program.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::testsupport {

class TempDir {
 public:
  // A folder named <prefix>-XXXXXX under `base` (the system's temporary
  // folder when empty). Path() is empty when it could not be made.
  explicit TempDir(const std::string& prefix = "hv", const std::string& base = "") {
    std::filesystem::path under = base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string tmpl = (under / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace hv::testsupport
