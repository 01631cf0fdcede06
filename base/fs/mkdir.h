// mkdir -p, for folders that others may read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace hv::fs {

// Creates path and any missing parents as mkdir -p does: each it creates
// with `perm` less the umask; an existing path must be a folder and keeps
// its mode.
Status MkdirAll(std::string_view path, uint32_t perm);

}  // namespace hv::fs
