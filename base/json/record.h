// Binding records to JSON through one field declaration per record:
//
//   struct Lease {
//     std::string id;
//     int64_t generation = 0;
//     std::string mode;
//     int64_t expiresAt = 0;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::F("id", &Lease::id), json::F("generation", &Lease::generation),
//                           json::F("mode", &Lease::mode),
//                           json::F("expiresAt", &Lease::expiresAt, json::kOmitEmpty));
//     }
//   };
//
// Encoding writes the fields in declared order; both decoding modes read
// from the same declaration. Other types plug in by specialising Codec<T>.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/json/json.h"

namespace hv::json {

// Lenient: keys in any case (an exact match preferred), unknown keys
// ignored, wrong types refused. Strict: as lenient, and unknown keys refused.
enum class Mode { Lenient, Strict };

struct DecodeOptions {
  Mode mode = Mode::Lenient;
  // What follows the first value: ignored when true, refused otherwise.
  bool allowTrailing = false;
  // Empty (or all white space) input reads as {}.
  bool emptyAsObject = false;
  // Keys must match field names exactly (no case folding).
  bool exactKeyCase = false;
  size_t maxDepth = 10000;
  bool rejectDuplicateKeys = false;
};

// Go's json.Unmarshal on an answer of another service: lenient, only white
// space may follow.
inline DecodeOptions Lenient() { return DecodeOptions{}; }
// Go's Decoder with DisallowUnknownFields reading one value: lenient keys,
// unknown keys refused, trailing data refused, empty input reads as {}.
inline DecodeOptions Strict() {
  DecodeOptions o;
  o.mode = Mode::Strict;
  o.emptyAsObject = true;
  return o;
}

// Raw JSON text kept exactly as received (Go's json.RawMessage). Empty
// means absent; it is written as null.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw& o) const { return bytes == o.bytes; }
};

inline constexpr unsigned kOmitEmpty = 1;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, unsigned flags = 0) {
  return Field<C, M>{name, member, flags};
}

namespace detail {
template <size_t I, class Fld>
struct FieldSlot {
  Fld field;
};
template <class Seq, class... Fs>
struct FieldSlots;
template <size_t... I, class... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {};
}  // namespace detail

// A record's fields in declared order. Deliberately not a std::tuple:
// every header that declares a record makes its list when the class is
// parsed, and a tuple's constructor constraints cost each unit that
// includes the header far more than the few slots here.
template <class... Fs>
struct FieldList : detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  // Calls fn(field, index) for each field in order.
  template <class Fn>
  constexpr void Each(Fn&& fn) const {
    EachAt(fn, std::index_sequence_for<Fs...>{});
  }

 private:
  template <class Fn, size_t... I>
  constexpr void EachAt(Fn& fn, std::index_sequence<I...>) const {
    (fn(static_cast<const detail::FieldSlot<I, Fs>&>(*this).field, I), ...);
  }
};

// What JsonFields returns: json::Fields(json::F("id", &T::id), ...).
template <class... Fs>
constexpr FieldList<Fs...> Fields(Fs... fs) {
  return FieldList<Fs...>{{{fs}...}};
}

// Where decoding is: the input (for spans), the options and the path of
// field names used in error texts.
struct Ctx {
  std::string_view input;
  const DecodeOptions* opts = nullptr;
  std::string path;
  Mode DecodeMode() const { return opts ? opts->mode : Mode::Lenient; }
};

// Payload of the errors TypeError builds (hv::As<UnmarshalTypeError>(err)).
struct UnmarshalTypeError {
  std::string value;  // "string", "array", "number 1.5", ...
  std::string field;  // dotted path of field names; empty at the top level
  std::string type;   // the target's type name
};

// "json: cannot unmarshal <what> into field <path> of type <type>", or
// "... into value of type <type>" at the top level.
Error TypeError(const Ctx& ctx, const Value& v, std::string_view typeName);
// "json: unknown field \"k\""
Error UnknownField(const Ctx& ctx, std::string_view key);
// Go's key matching for a record: the index of the field named `key`
// exactly, else of one equal under case folding (unless exactKeyCase),
// else -1.
int MatchField(const std::vector<std::string_view>& names, std::string_view key, bool exactOnly);
std::string JoinPath(const std::string& path, std::string_view name);

template <class T, class = void>
struct Codec;  // Read(const Value&, T&, const Ctx&) -> Status; ToValue(const T&) -> Value;
               // Empty(const T&) -> bool; Name() -> std::string_view

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};

// --- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string_view Name() { return "bool"; }
  static Status Read(const Value& v, bool& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsBool()) return TypeError(ctx, v, Name());
    out = v.AsBool();
    return Ok();
  }
  static Value ToValue(bool b) { return Value::Bool(b); }
  static bool Empty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string_view Name() {
    if constexpr (std::is_signed_v<T>) {
      switch (sizeof(T)) {
        case 1: return "int8";
        case 2: return "int16";
        case 4: return "int32";
        default: return "int64";
      }
    } else {
      switch (sizeof(T)) {
        case 1: return "uint8";
        case 2: return "uint16";
        case 4: return "uint32";
        default: return "uint64";
      }
    }
  }
  static Status Read(const Value& v, T& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsNumber()) return TypeError(ctx, v, Name());
    if constexpr (std::is_signed_v<T>) {
      auto n = v.AsInt();
      if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
        return TypeError(ctx, v, Name());
      }
      out = static_cast<T>(*n);
    } else {
      auto n = v.AsUint();
      if (!n || *n > std::numeric_limits<T>::max()) return TypeError(ctx, v, Name());
      out = static_cast<T>(*n);
    }
    return Ok();
  }
  static Value ToValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(n);
    } else {
      return Value::Uint(n);
    }
  }
  static bool Empty(T n) { return n == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string_view Name() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static Status Read(const Value& v, T& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsNumber()) return TypeError(ctx, v, Name());
    auto d = v.AsFloat();
    if (!d) return TypeError(ctx, v, Name());
    // Narrowing a double beyond the float range is undefined; Go refuses it.
    if (std::fabs(*d) > static_cast<double>(std::numeric_limits<T>::max())) return TypeError(ctx, v, Name());
    out = static_cast<T>(*d);
    return Ok();
  }
  static Value ToValue(T d) { return Value::Float(static_cast<double>(d)); }
  static bool Empty(T d) { return d == 0; }
};

template <>
struct Codec<std::string> {
  static std::string_view Name() { return "string"; }
  static Status Read(const Value& v, std::string& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsString()) return TypeError(ctx, v, Name());
    out = v.Text();
    return Ok();
  }
  static Value ToValue(const std::string& s) { return Value::String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Value> {
  static std::string_view Name() { return "any"; }
  static Status Read(const Value& v, Value& out, const Ctx&) {
    out = v;
    return Ok();
  }
  static Value ToValue(const Value& v) { return v; }
  static bool Empty(const Value& v) { return v.IsNull(); }
};

template <>
struct Codec<Raw> {
  static std::string_view Name() { return "json.RawMessage"; }
  static Status Read(const Value& v, Raw& out, const Ctx& ctx) {
    std::string_view raw = v.RawIn(ctx.input);
    out.bytes = raw.empty() ? Write(v) : std::string(raw);
    return Ok();
  }
  static Value ToValue(const Raw& r);  // parses the bytes back (null when empty)
  static bool Empty(const Raw& r) { return r.bytes.empty(); }
};

// --- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string_view Name() { return Codec<T>::Name(); }
  static Status Read(const Value& v, std::optional<T>& out, const Ctx& ctx) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out, ctx);
  }
  static Value ToValue(const std::optional<T>& o) { return o ? Codec<T>::ToValue(*o) : Value::Null(); }
  static bool Empty(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view Name() { return "array"; }
  static Status Read(const Value& v, std::vector<T>& out, const Ctx& ctx) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsArray()) return TypeError(ctx, v, Name());
    std::vector<T> items;
    items.reserve(v.Items().size());
    for (const Value& item : v.Items()) {
      T t{};
      HV_TRY(Codec<T>::Read(item, t, ctx));
      items.push_back(std::move(t));
    }
    out = std::move(items);
    return Ok();
  }
  static Value ToValue(const std::vector<T>& items) {
    std::vector<Value> vs;
    vs.reserve(items.size());
    for (const T& t : items) vs.push_back(Codec<T>::ToValue(t));
    return Value::Array(std::move(vs));
  }
  static bool Empty(const std::vector<T>& items) { return items.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string_view Name() { return "object"; }
  static Status Read(const Value& v, std::map<std::string, T>& out, const Ctx& ctx) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsObject()) return TypeError(ctx, v, Name());
    for (const Member& m : v.Members()) {
      T t{};
      Ctx inner = ctx;
      inner.path = JoinPath(ctx.path, m.key);
      HV_TRY(Codec<T>::Read(m.value, t, inner));
      out[m.key] = std::move(t);
    }
    return Ok();
  }
  // Keys come out sorted by byte, as Go writes maps.
  static Value ToValue(const std::map<std::string, T>& m) {
    std::vector<Member> members;
    members.reserve(m.size());
    for (const auto& [k, t] : m) members.push_back(Member{k, Codec<T>::ToValue(t)});
    return Value::Object(std::move(members));
  }
  static bool Empty(const std::map<std::string, T>& m) { return m.empty(); }
};

// --- records -----------------------------------------------------------------

namespace detail {

template <class... Fs, class Fn>
void ForEachField(const FieldList<Fs...>& fields, Fn&& fn) {
  fields.Each(fn);
}

template <class T>
const std::vector<std::string_view>& FieldNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    ForEachField(T::JsonFields(), [&](const auto& f, size_t) { out.push_back(f.name); });
    return out;
  }();
  return names;
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
  static std::string_view Name() { return "object"; }
  static Status Read(const Value& v, T& out, const Ctx& ctx) {
    if (v.IsNull()) return Ok();
    if (!v.IsObject()) return TypeError(ctx, v, Name());
    const auto& names = detail::FieldNames<T>();
    const bool exactOnly = ctx.opts != nullptr && ctx.opts->exactKeyCase;
    constexpr auto kFields = T::JsonFields();
    for (const Member& m : v.Members()) {
      int idx = MatchField(names, m.key, exactOnly);
      if (idx < 0) {
        if (ctx.DecodeMode() == Mode::Strict) return UnknownField(ctx, m.key);
        continue;
      }
      Status st = Ok();
      detail::ForEachField(kFields, [&](const auto& f, size_t i) {
        if (static_cast<int>(i) != idx || !st) return;
        using M = std::remove_reference_t<decltype(out.*(f.member))>;
        Ctx inner = ctx;
        inner.path = JoinPath(ctx.path, f.name);
        st = Codec<M>::Read(m.value, out.*(f.member), inner);
      });
      HV_TRY(std::move(st));
    }
    return Ok();
  }
  static Value ToValue(const T& rec) {
    std::vector<Member> members;
    constexpr auto kFields = T::JsonFields();
    detail::ForEachField(kFields, [&](const auto& f, size_t) {
      using M = std::remove_cv_t<std::remove_reference_t<decltype(rec.*(f.member))>>;
      const M& val = rec.*(f.member);
      if ((f.flags & kOmitEmpty) != 0 && Codec<M>::Empty(val)) return;
      members.push_back(Member{std::string(f.name), Codec<M>::ToValue(val)});
    });
    return Value::Object(std::move(members));
  }
  // Go never treats a struct as empty.
  static bool Empty(const T&) { return false; }
};

// --- entry points ----------------------------------------------------------

// Parses `input` under `opts` (trailing data, empty input, depth,
// duplicate keys) and returns the value to bind.
Result<Value> ParseForDecode(std::string_view input, const DecodeOptions& opts);

template <class T>
Status DecodeInto(std::string_view input, T& out, const DecodeOptions& opts = Lenient()) {
  Value v = HV_TRY(ParseForDecode(input, opts));
  Ctx ctx{input, &opts, ""};
  return Codec<T>::Read(v, out, ctx);
}

template <class T>
Result<T> Decode(std::string_view input, const DecodeOptions& opts = Lenient()) {
  T out{};
  HV_TRY(DecodeInto(input, out, opts));
  return out;
}

// Binds an already parsed value; `input` is the text it was parsed from
// (for Raw fields), or empty.
template <class T>
Status FromValue(const Value& v, T& out, const DecodeOptions& opts = Lenient(), std::string_view input = {}) {
  Ctx ctx{input, &opts, ""};
  return Codec<T>::Read(v, out, ctx);
}

template <class T>
Value ToValue(const T& v) {
  return Codec<T>::ToValue(v);
}

template <class T>
std::string Encode(const T& v, const WriteOptions& opts = {}) {
  return Write(Codec<T>::ToValue(v), opts);
}

}  // namespace hv::json
