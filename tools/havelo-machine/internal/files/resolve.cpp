#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/files/files.h"
#include "tools/havelo-machine/internal/files/internal.h"

namespace hv::machine::files {

Result<std::string> RealPath(std::string_view path) {
  const std::string clean = path.empty() ? std::string() : fs::Clean(path);
  if (!fs::IsAbs(clean)) return Errorf("%w: path must be absolute", ErrOutsideFolders);
  // The system would see only the part before a NUL, not the path tested.
  if (clean.find('\0') != std::string::npos) return fs::PathErr("realpath", clean, EINVAL);
  return fs::RealPath(clean);
}

bool Within(std::string_view root, std::string_view path, Case how) {
  std::string r(root), p(path);
  if (how == Case::Fold) {
    r = text::ToLower(r);
    p = text::ToLower(p);
  }
  if (p == r || r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::vector<std::string> ResolveRoots(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    if (!fs::IsAbs(entry)) continue;
    if (auto real = RealPath(entry)) out.push_back(std::move(*real));
  }
  return out;
}

Result<std::string> Resolve(std::string_view path, Access access, const Scope& scope) {
  const std::string real = HV_TRY(RealPath(path));
  const bool write = access == Access::Write;
  for (const std::string& p : ResolveRoots(scope.protectedPaths)) {
    if (Within(p, real, Case::Fold) || (write && Within(real, p, Case::Fold))) {
      return Errorf("%w: %s is protected", ErrOutsideFolders, path);
    }
  }
  if (scope.unrestricted) return real;
  for (const std::string& root : ResolveRoots(scope.roots)) {
    if (Within(root, real, kRootCase)) return real;
  }
  if (!write) {
    for (const std::string& root : ResolveRoots(scope.readOnly)) {
      if (Within(root, real, kRootCase)) return real;
    }
  }
  return ErrOutsideFolders;
}

}  // namespace hv::machine::files
