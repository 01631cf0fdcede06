/*
 * Starts named pthreads with a fixed stack size and reports exceptions that escape them.
 * StartThread hands a heap-allocated Start to Trampoline, which owns it from then on, names the
 * thread and runs the function.
 */
#include "base/rt/thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "base/fmt/fmt.h"
#include "base/rt/callbacks.h"

namespace hv::rt {

namespace detail {

std::string CurrentExceptionText() {
  try {
    // Rethrows to find the type; with no exception being handled, this would terminate the
    // process.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind; swallowing it aborts
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of unknown type";
  }
}

void ReportEscapedException(const char* where) {
  std::string what = CurrentExceptionText();
  std::fprintf(stderr, "%s: uncaught exception: %s\n", where, what.c_str());
}

}  // namespace detail

std::string ThreadName(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // name[n] is the first byte cut off. With 14 ASCII bytes and a two-byte character, name[15] is a
  // continuation byte, so n drops to 14 and the whole character goes.
  size_t n = kMax;
  // Do not leave half a UTF-8 sequence at the end.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  return std::string(name.substr(0, n));
}

namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* Trampoline(void* arg) {
  // Owned from the first line, so it is freed on unwinding too.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->fn();
  } catch (...) {
    detail::ReportEscapedException(("thread " + start->name).c_str());
  }
  return nullptr;
}

}  // namespace

Status StartThread(std::string name, std::function<void()> fn, pthread_t* joinable) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Errorf("start thread %s: %s", name, std::strerror(rc));
  }
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  if (joinable == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Only the thread gets the cut name; errors quote the full one.
  auto start = std::make_unique<Start>(Start{ThreadName(name), std::move(fn)});
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, Trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Errorf("start thread %s: %s", name, std::strerror(rc));
  // The thread may already have freed the object; release only forgets the pointer.
  start.release();  // the thread owns it now
  // fn may already be running before this id is stored.
  if (joinable != nullptr) *joinable = tid;
  return Ok();
}

}  // namespace hv::rt
