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

Value::~Value() {
  if (!items_ && !members_) return;
  // Children whose last owner we are are moved onto a work list and taken
  // apart one level at a time instead of by nested destructor calls.
  std::vector<Value> work;
  auto detach = [&work](Value& v) {
    if (v.items_ && v.items_.use_count() == 1) {
      for (Value& c : *v.items_) {
        if (c.items_ || c.members_) work.push_back(std::move(c));
      }
    }
    if (v.members_ && v.members_.use_count() == 1) {
      for (Member& m : *v.members_) {
        if (m.value.items_ || m.value.members_) work.push_back(std::move(m.value));
      }
    }
    v.items_.reset();
    v.members_.reset();
  };
  detach(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    detach(v);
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

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

Value Value::Float(double d) {
  if (d != d || d - d != 0) return Value();  // NaN or infinite
  return Number(FormatFloat(d));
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
  v.items_ = std::make_shared<std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::make_shared<std::vector<Member>>(std::move(members));
  return v;
}

const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> kNone;
  return type_ == Type::Array && items_ ? *items_ : kNone;
}

const std::vector<Member>& Value::Members() const {
  static const std::vector<Member> kNone;
  return type_ == Type::Object && members_ ? *members_ : kNone;
}

namespace {

// The vector behind `p`, created when missing and copied when a copy of the
// value still shares it.
template <class T>
std::vector<T>& Unshared(std::shared_ptr<std::vector<T>>& p) {
  if (!p) {
    p = std::make_shared<std::vector<T>>();
  } else if (p.use_count() > 1) {
    p = std::make_shared<std::vector<T>>(*p);
  }
  return *p;
}

}  // namespace

std::vector<Value>& Value::MutableItems() {
  if (type_ != Type::Array) *this = Array();
  return Unshared(items_);
}

std::vector<Member>& Value::MutableMembers() {
  if (type_ != Type::Object) *this = Object();
  return Unshared(members_);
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
