// The steps of the folder test, shared by the operations and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/system.h"

namespace hv::machine::files {

// How two paths are compared for containment.
enum class Case { Exact, Fold };

// Roots follow the file system's own rule: case-insensitive where the
// system's default file system folds case, exact elsewhere (every Linux
// build), so that a granted folder never covers a different one.
inline constexpr Case kRootCase =
    SystemName() == "darwin" || SystemName() == "windows" ? Case::Fold : Case::Exact;

// The lexically cleaned path with every symbolic link resolved; missing
// trailing components are kept as they are, anchored at the deepest
// existing ancestor. A path that is not absolute after cleaning fails with
// ErrOutsideFolders; a NUL byte fails as no file can have that name.
Result<std::string> RealPath(std::string_view path);

// Whether `path` is `root` or lies below it; both are clean and absolute.
bool Within(std::string_view root, std::string_view path, Case how);

// Each absolute entry's real path, in order; others are dropped.
std::vector<std::string> ResolveRoots(const std::vector<std::string>& list);

}  // namespace hv::machine::files
