// Go-style formatting: Sprintf and Errorf take format strings with Go's
// verbs (%v %s %q %d %x %X %t %c %f %g %e %w %%, flags "-+# 0", widths and
// precisions, counted in code points as Go counts them).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.h"

namespace hv::gofmt {

// One formatted argument. Built implicitly from the usual value types;
// a type with a `std::string String() const` member formats through it.
struct Arg {
  enum class Kind { Bool, Int, Uint, Float, String, Error, Strings, Ints, Duration };
  Kind kind = Kind::String;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  std::string owned;  // text of values formatted through String()
  bool ownsText = false;
  const Error* err = nullptr;
  const Sentinel* sentinel = nullptr;
  std::vector<std::string> strs;
  std::vector<int64_t> ints;

  Arg(bool v) : kind(Kind::Bool), b(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_signed_v<T>,
                                      int> = 0>
  Arg(T v) : kind(Kind::Int), i(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                      int> = 0>
  Arg(T v) : kind(Kind::Uint), u(v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  Arg(T v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(char c) : kind(Kind::Int), i(static_cast<unsigned char>(c)) {}  // NOLINT
  Arg(double v) : kind(Kind::Float), f(v) {}                          // NOLINT
  Arg(float v) : kind(Kind::Float), f(v) {}                           // NOLINT
  Arg(const char* v) : kind(Kind::String), s(v ? v : "") {}           // NOLINT
  Arg(std::string_view v) : kind(Kind::String), s(v) {}               // NOLINT
  Arg(const std::string& v) : kind(Kind::String), s(v) {}             // NOLINT
  Arg(const Error& e) : kind(Kind::Error), err(&e) {}                 // NOLINT
  Arg(const Sentinel& e) : kind(Kind::Error), sentinel(&e) {}           // NOLINT
  Arg(const std::vector<std::string>& v) : kind(Kind::Strings), strs(v) {}  // NOLINT
  Arg(const std::vector<int64_t>& v) : kind(Kind::Ints), ints(v) {}         // NOLINT
  Arg(const std::vector<int>& v) : kind(Kind::Ints), ints(v.begin(), v.end()) {}  // NOLINT
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)  // NOLINT
      : kind(Kind::Duration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T, std::enable_if_t<std::is_same_v<decltype(std::declval<const T&>().String()),
                                                     std::string>,
                                      int> = 0>
  Arg(const T& v) : kind(Kind::String), owned(v.String()), ownsText(true) {}  // NOLINT

  std::string_view Text() const { return ownsText ? std::string_view(owned) : s; }
};

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);

// Sprintf formats as Go's fmt.Sprintf does.
template <class... Args>
std::string Sprintf(std::string_view format, Args&&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(std::forward<Args>(args))...});
}

Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args);

// Quote is Go's strconv.Quote: double-quoted, Go escapes, \x for bad bytes.
std::string Quote(std::string_view s);
// QuoteASCII is strconv.QuoteToASCII.
std::string QuoteASCII(std::string_view s);
// QuoteRune is strconv.QuoteRune: single-quoted, U+FFFD for invalid runes.
std::string QuoteRune(char32_t r);

// FormatFloat is strconv.FormatFloat for 64-bit values: fmt is one of
// 'f', 'e', 'E', 'g', 'G'; prec -1 gives the shortest text that reads back.
std::string FormatFloat(double v, char fmt, int prec);
// %v of a float64: shortest digits, exponent form below 1e-4 or from 1e6
// (JSON numbers follow encoding/json's own rule, in base/json).
std::string FormatFloatV(double v);
// %v of a bool.
inline std::string FormatBool(bool v) { return v ? "true" : "false"; }

// Go's duration text: "1h2m3.5s", "750ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// ParseDuration reads Go's duration text ("1h30m", "-1.5s", "300ms", "2µs";
// units ns us µs μs ms s m h). Errors read as Go's: `time: invalid duration
// "x"`, `time: missing unit in duration "1"`, `time: unknown unit "x" in
// duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace hv::gofmt

namespace hv {

using gofmt::Sprintf;

// Errorf formats like Sprintf; the first %w argument (an Error or a
// Sentinel) becomes the cause, so Is/As see through the new error.
template <class... Args>
Error Errorf(std::string_view format, Args&&... args) {
  return gofmt::ErrorfArgs(format, std::vector<gofmt::Arg>{gofmt::Arg(std::forward<Args>(args))...});
}

}  // namespace hv
