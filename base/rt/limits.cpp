/*
 * Keeps memory and processor use under ceilings through glibc's allocator, /proc and CPU affinity.
 * The memory watch occupies its caller's thread, measuring, trimming and measuring again until the
 * context ends. The processor limit is applied once, from a mask built out of the calling thread's
 * own affinity.
 */
#include "base/rt/limits.h"

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fmt/fmt.h"

namespace hv::rt {

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // statm counts pages: 2560 resident pages of 4096 bytes give 10485760.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void LimitArenas() { ::mallopt(M_ARENA_MAX, 2); }

void WatchMemory(const ContextPtr& ctx, uint64_t limit, std::chrono::nanoseconds every,
                 const std::function<void(uint64_t before, uint64_t after)>& trimmed) {
  if (limit == 0) return;
  // The wait doubles as the sleep between looks, so the context's end cuts it short.
  while (!ctx->WaitFor(every)) {
    uint64_t rss = ResidentBytes();
    // An unknown size reads as 0 and so never triggers a trim.
    if (rss <= limit) continue;
    ::malloc_trim(0);
    if (trimmed) trimmed(rss, ResidentBytes());
  }
}

Status LimitCPUs(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return Errorf("sched_getaffinity: %s", std::strerror(errno));
  }
  if (CPU_COUNT(&allowed) <= n) return Ok();
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  // With processors 2, 3 and 6 allowed and n = 2, this picks 2 and 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    taken++;
  }
  // Every thread that runs now (the signal thread, the timer thread);
  // threads started later inherit the mask of the thread that starts them.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return Errorf("open /proc/self/task: %s", std::strerror(errno));
  Status st = Ok();
  while (const dirent* e = ::readdir(tasks)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const auto tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    // A thread that ended meanwhile is no failure.
    if (::sched_setaffinity(tid, sizeof chosen, &chosen) != 0 && errno != ESRCH) {
      st = Errorf("sched_setaffinity: %s", std::strerror(errno));
      break;
    }
  }
  ::closedir(tasks);
  return st;
}

}  // namespace hv::rt
