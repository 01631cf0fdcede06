#include "base/error/error.h"

namespace hv {

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

Error::Error(const Sentinel& sentinel) {
  auto impl = std::make_shared<Impl>();
  impl->message = sentinel.Message();
  impl->sentinel = &sentinel;
  impl_ = std::move(impl);
}

Error Error::WithCause(const Error& cause) const {
  Error e = *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->cause = std::make_shared<const Error>(cause);
  e.impl_ = std::move(impl);
  return e;
}

Error Error::WithIdentity(const Sentinel& sentinel) const {
  Error e = *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->sentinel = &sentinel;
  e.impl_ = std::move(impl);
  return e;
}

Error Wrap(std::string message, const Error& cause) {
  return Error(std::move(message)).WithCause(cause);
}

Error WithSentinel(std::string message, const Sentinel& sentinel) {
  return Error(std::move(message)).WithIdentity(sentinel);
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Identity() == &sentinel) return true;
  }
  return false;
}

bool IsExactly(const Error& err, const Sentinel& sentinel) {
  return err.Identity() == &sentinel;
}

}  // namespace hv
