// Errors as values: an immutable chain of messages with an optional cause,
// an optional sentinel identity and an optional typed payload.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <tl/expected.hpp>

namespace hv {

class Error;

// A fixed condition that callers test by identity, never by text.
// Declare once: inline const hv::Sentinel ErrBadArgs{"bad args"};
class Sentinel {
 public:
  // Built from text known at compile time only, so every sentinel is
  // constant-initialised: a program runs no start-up code for the sentinels
  // its headers declare.
  consteval explicit Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view Message() const { return message_; }

 private:
  std::string_view message_;
};

class Error {
 public:
  // A plain error with a message and nothing else.
  explicit Error(std::string message);
  // The sentinel itself, as an error value.
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose

  // Go's Error(): the full text of this link (which already holds the
  // cause's text where the message was formatted with it).
  const std::string& Message() const { return impl_->message; }
  const std::string& What() const { return impl_->message; }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return impl_->cause.get(); }
  // The sentinel this link stands for, or nullptr.
  const Sentinel* Identity() const { return impl_->sentinel; }

  // Builders: each returns a new error; the receiver is unchanged.
  Error WithCause(const Error& cause) const;
  Error WithIdentity(const Sentinel& sentinel) const;
  template <class P>
  Error WithPayload(P payload) const {
    Error e = *this;
    auto impl = std::make_shared<Impl>(*impl_);
    impl->payload = std::make_shared<P>(std::move(payload));
    impl->payloadType = &typeid(P);
    e.impl_ = std::move(impl);
    return e;
  }

  // The payload of this link only.
  template <class P>
  const P* PayloadHere() const {
    if (impl_->payloadType == nullptr || *impl_->payloadType != typeid(P)) return nullptr;
    return static_cast<const P*>(impl_->payload.get());
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  std::shared_ptr<const Impl> impl_;
};

// A new error with the given text (Go's errors.New).
inline Error New(std::string message) { return Error(std::move(message)); }
// An error that reads `message` and wraps `cause`.
Error Wrap(std::string message, const Error& cause);
// An error that reads `message` and is identified as `sentinel`.
Error WithSentinel(std::string message, const Sentinel& sentinel);

// Is walks the cause chain for the sentinel.
bool Is(const Error& err, const Sentinel& sentinel);
// IsExactly tests only the outermost link.
bool IsExactly(const Error& err, const Sentinel& sentinel);

// As finds the first typed payload along the chain.
template <class P>
const P* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const P* p = e->PayloadHere<P>()) return p;
  }
  return nullptr;
}

template <class T>
class [[nodiscard]] Result;

// Result<T> is tl::expected<T, Error> that also takes an Error or a
// Sentinel directly, so `return ErrX;` and `return hv::Errorf(...)` read
// naturally in functions that return a value.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base(tl::unexpect, e) {}                 // NOLINT
  Result(Error&& e) : Base(tl::unexpect, std::move(e)) {}           // NOLINT
  Result(const Sentinel& s) : Base(tl::unexpect, Error(s)) {}       // NOLINT
  Result(const Base& b) : Base(b) {}                                // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                          // NOLINT
};

using Status = Result<void>;

// Ok() is the successful Status.
inline Status Ok() { return Status(); }

namespace detail {
template <class T>
T Release(Result<T>&& r) {
  return std::move(*r);
}
inline void Release(Result<void>&&) {}
template <class T>
T Release(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void Release(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace hv

// HV_TRY(expr): evaluates a Result; returns its error from the enclosing
// function, otherwise yields its value (nothing for a Status).
#define HV_TRY(expr)                                                   \
  ({                                                                   \
    auto hvTryResult_ = (expr);                                        \
    if (!hvTryResult_.has_value()) {                                   \
      return ::tl::unexpected<::hv::Error>(std::move(hvTryResult_).error()); \
    }                                                                  \
    ::hv::detail::Release(std::move(hvTryResult_));                    \
  })
