#include <utility>

#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace hv::json {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "null";
}

Value::Value() = default;

void Value::ReleaseKids() {
  // Children whose last owner we are are taken apart from a work list of
  // their child vectors instead of by nested destructor calls.
  struct Kids {
    bool object;
    std::shared_ptr<void> p;
  };
  std::vector<Kids> work;
  work.push_back({type_ == Type::Object, std::move(kids_)});
  while (!work.empty()) {
    Kids k = std::move(work.back());
    work.pop_back();
    if (k.p.use_count() != 1) continue;  // a copy still holds them
    if (k.object) {
      for (Member& m : *static_cast<std::vector<Member>*>(k.p.get())) {
        if (m.value.kids_) work.push_back({m.value.type_ == Type::Object, std::move(m.value.kids_)});
      }
    } else {
      for (Value& c : *static_cast<std::vector<Value>*>(k.p.get())) {
        if (c.kids_) work.push_back({c.type_ == Type::Object, std::move(c.kids_)});
      }
    }
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t n) {
  Value v = Number(std::to_string(n));
  v.numberChecked_ = true;
  return v;
}

Value Value::Uint(uint64_t n) {
  Value v = Number(std::to_string(n));
  v.numberChecked_ = true;
  return v;
}

Value Value::Float(double d) {
  if (d != d || d - d != 0) return Value();  // NaN or infinite
  Value v = Number(FormatFloat(d));
  v.numberChecked_ = true;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() { return Array(std::vector<Value>{}); }
Value Value::Object() { return Object(std::vector<Member>{}); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.kids_ = std::make_shared<std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.kids_ = std::make_shared<std::vector<Member>>(std::move(members));
  return v;
}

const std::vector<Value>& Value::NoItems() {
  static const std::vector<Value> kNone;
  return kNone;
}

const std::vector<Member>& Value::NoMembers() {
  static const std::vector<Member> kNone;
  return kNone;
}

namespace {

// The vector behind `p`, created when missing and copied when a copy of the
// value still shares it.
template <class T>
std::vector<T>& Unshared(std::shared_ptr<void>& p) {
  if (!p) {
    p = std::make_shared<std::vector<T>>();
  } else if (p.use_count() > 1) {
    p = std::make_shared<std::vector<T>>(*static_cast<const std::vector<T>*>(p.get()));
  }
  return *static_cast<std::vector<T>*>(p.get());
}

}  // namespace

std::vector<Value>& Value::MutableItems() {
  if (type_ != Type::Array) *this = Array();
  return Unshared<Value>(kids_);
}

std::vector<Member>& Value::MutableMembers() {
  if (type_ != Type::Object) *this = Object();
  return Unshared<Member>(kids_);
}

const Value* Value::Find(std::string_view key) const {
  const auto& ms = Members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view key) const {
  if (const Value* v = Find(key)) return v;
  const auto& ms = Members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (text::EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  auto& ms = MutableMembers();
  for (Member& m : ms) {
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  }
  ms.push_back(Member{std::move(key), std::move(v)});
}

void Value::Push(Value v) { MutableItems().push_back(std::move(v)); }

bool Value::operator==(const Value& o) const {
  // Iterative, like the destructor: compared values may be deeply nested.
  std::vector<std::pair<const Value*, const Value*>> work{{this, &o}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a->type_ != b->type_) return false;
    switch (a->type_) {
      case Type::Null: break;
      case Type::Bool:
        if (a->bool_ != b->bool_) return false;
        break;
      case Type::Number:
      case Type::String:
        if (a->text_ != b->text_) return false;
        break;
      case Type::Array: {
        const auto& x = a->Items();
        const auto& y = b->Items();
        if (x.size() != y.size()) return false;
        if (&x == &y) break;
        for (size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
        break;
      }
      case Type::Object: {
        const auto& x = a->Members();
        const auto& y = b->Members();
        if (x.size() != y.size()) return false;
        if (&x == &y) break;
        for (size_t i = 0; i < x.size(); ++i) {
          if (x[i].key != y[i].key) return false;
          work.emplace_back(&x[i].value, &y[i].value);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace hv::json
