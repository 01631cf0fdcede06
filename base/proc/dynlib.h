// Functions looked up in a shared library that a program opens only when it
// first needs it, so that commands which never need it start without it.
// Header only: the packages that use it need nothing linked but the loader.
#pragma once

#include <dlfcn.h>

#include <string>

#include "base/fmt/fmt.h"

namespace hv::proc {

// Opens `library` (RTLD_NOW | RTLD_LOCAL) and looks functions up in it.
// The library is never closed: what was found stays valid for the life of
// the process. The first failure is kept and later lookups do nothing, so
// a caller finds every function and then checks Error() once.
class LibraryLookup {
 public:
  explicit LibraryLookup(const char* library) : library_(library), handle_(::dlopen(library, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      error_ = Sprintf("cannot load %s: %s", library_, why != nullptr ? why : "unknown error");
    }
  }

  // Sets `fn` to the function `name`; leaves it alone after a failure.
  template <typename Fn>
  void Find(Fn*& fn, const char* name) {
    if (!error_.empty()) return;
    void* sym = ::dlsym(handle_, name);
    if (sym == nullptr) {
      error_ = Sprintf("%s has no %s", library_, name);
      return;
    }
    fn = reinterpret_cast<Fn*>(sym);
  }

  // Empty while the library opened and every lookup succeeded.
  const std::string& Error() const { return error_; }

 private:
  const char* library_;
  void* handle_;
  std::string error_;
};

}  // namespace hv::proc
