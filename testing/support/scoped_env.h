// For tests: an environment variable set (or unset) for a scope, and put
// back as it was when the scope ends. The environment is the process's:
// only for tests that start no thread reading it meanwhile. Header only;
// never used by a program.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace hv::testsupport {

class ScopedEnv {
 public:
  // Sets `name` to `value`; a null `value` unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) const {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace hv::testsupport
