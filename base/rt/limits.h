// The process's own resource ceilings. A C++ process has no collector to
// steer, so a memory ceiling is kept the way a collector's soft limit
// would be: few malloc arenas and small thread stacks keep the process far
// below it, and a watch hands free memory back when the resident size
// passes it. Never RLIMIT_AS: a large virtual reservation would kill a
// healthy process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::rt {

// The resident size of this process; 0 when unknown.
uint64_t ResidentBytes();
// At most two malloc arenas, whatever the number of threads.
void LimitArenas();
// Until ctx ends, looks at the resident size every `every`; above `limit`
// (0: none, and it returns at once) returns free heap memory to the system
// and calls `trimmed` with the sizes before and after.
void WatchMemory(const ContextPtr& ctx, uint64_t limit, std::chrono::nanoseconds every,
                 const std::function<void(uint64_t before, uint64_t after)>& trimmed);
// Lets the process's threads run on at most `n` of the processors it may
// use now (the first n of its affinity set); fewer allowed is left as it
// is.
Status LimitCPUs(int n);

}  // namespace hv::rt
