// Threads with a small stack and a name, as every long-lived thread of ours
// is started.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::rt {

// The stack of every thread we start. Sanitizers grow frames severalfold,
// so their builds get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = size_t{2} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kThreadStackSize = size_t{2} << 20;
#else
inline constexpr size_t kThreadStackSize = size_t{512} << 10;
#endif
#else
inline constexpr size_t kThreadStackSize = size_t{512} << 10;
#endif

// Starts `fn` on a new thread named `name` (cut to the 15 bytes Linux
// keeps). With `joinable` null the thread is detached; otherwise its id is
// stored there for pthread_join. An exception escaping `fn` is reported on
// stderr, never let through to terminate the process.
Status StartThread(std::string name, std::function<void()> fn, pthread_t* joinable = nullptr);

// The name as the kernel keeps it: at most 15 bytes.
std::string ThreadName(std::string_view name);

namespace detail {
// The text of the exception being handled (inside a catch block). Thread
// cancellation's unwinding is rethrown, never swallowed.
std::string CurrentExceptionText();
// Writes the exception being handled to stderr, naming `where`.
void ReportEscapedException(const char* where);
}  // namespace detail

}  // namespace hv::rt
