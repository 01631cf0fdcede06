/*
 * Cleans, joins, splits and relates slash-separated paths. Most of the work is on text alone and
 * rests on Clean, whose result has no doubled slashes, "." elements or avoidable "..". Abs also
 * asks for the working directory, and RealPath builds on it to resolve links on disk, tolerating a
 * tail that does not exist yet.
 */
#include "base/fs/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"

namespace hv::fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // For "a/../../b" the first ".." removes "a", the second finds nothing to remove and is kept,
  // which moves this mark to 2, and the result is "../b".
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        // Cuts the last element with its slash: "/a/b" becomes "/a", but "/a" stops at the mark
        // and stays "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// A later part with a leading slash does not restart the path: "a" and "/b" give "a/b". Parts that
// are all empty give "", not ".".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined += p;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash lets "/a" give "/". A trailing slash ends the last element, so "a/b/" gives
  // "a/b".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  // With a null buffer getcwd allocates the result itself, hence the free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return PathErr("getwd", ".", errno);
  return Join(cwd.get(), path);
}

Result<std::string> RealPath(std::string_view path) {
  const std::string abs = HV_TRY(Abs(path));
  // Try the whole path, then ever shorter prefixes while the failure is a
  // missing element. The root always resolves, so the loop ends.
  std::string prefix = abs;
  std::string rest;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr),
                                                    &std::free);
    if (real) return rest.empty() ? std::string(real.get()) : Join(real.get(), rest);
    if (errno != ENOENT || prefix == "/") return PathErr("realpath", prefix, errno);
    // Moves the missing last element to the front of rest. If only "/a" exists, "/a/b/c" collects
    // "c", then "b/c", and joins that to the real path of "/a".
    rest = rest.empty() ? Base(prefix) : Join(Base(prefix), rest);
    prefix = Dir(prefix);
  }
}

Result<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  std::string targ = Clean(targetPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  if (IsAbs(base) != IsAbs(targ)) {
    return Errorf("Rel: can't make %s relative to %s", targetPath, basePath);
  }
  // Skip the leading elements both share.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The folder that a leftover ".." climbs out of has no known name, so no path back into it can
  // be written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Errorf("Rel: can't make %s relative to %s", targetPath, basePath);
  }
  if (b0 != bl) {
    // One ".." for each remaining element of base, then the rest of target.
    std::string out = "..";
    // The first remaining element is already counted, so each slash adds one more: from "a/b/c" to
    // "a/d", "b/c" is left and gives "../../d".
    for (size_t i = b0; i < bl; i++) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

}  // namespace hv::fs
