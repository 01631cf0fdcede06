/*
 * Builds, edits, searches and compares JSON values, and manages the reference-counted stores
 * behind them. Short text sits inside the value itself, while longer text and built arrays and
 * objects live in a store that copies can share. Edits go through MutableItems or MutableMembers,
 * which first give the value a vector of its own. A parsed document instead hands out memory from
 * blocks that are freed together with it.
 */
#include <algorithm>
#include <cstring>
#include <memory>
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

namespace internal {

// The document keeps its own NUL-terminated copy of the input. The first block is sized at twice
// the input within limits: 100 bytes of input would give 200, raised to 512.
Document::Document(std::string_view input)
    : Store(Kind::Document),
      text_(new char[input.size() + 1]),
      next_(std::clamp<size_t>(input.size() * 2, 512, kBlock)) {
  std::memcpy(text_.get(), input.data(), input.size());
  text_[input.size()] = '\0';
}

Document::~Document() {
  // Values here hold no counts; only keys too long to sit inside their
  // std::string own memory.
  for (auto [first, n] : memberBlocks_) std::destroy_n(first, n);
}

// Bump allocation: requests are rounded up to the alignment (20 becomes 32 when it is 16) and cut
// from the newest block. Whatever is left in the previous block is abandoned when a new one
// starts. The memory returned is raw, so callers construct objects in it.
void* Document::Allocate(size_t n) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  n = (n + kAlign - 1) / kAlign * kAlign;
  if (capacity_ - used_ < n) {
    size_t size = std::max(n, next_);
    // The size need not be a multiple of kAlign: with 16, a size of 600 allocates 592 bytes while
    // capacity_ says 600. The odd 8 bytes are never handed out, because every request is a
    // multiple of 16.
    blocks_.emplace_back(new std::max_align_t[size / kAlign]);
    used_ = 0;
    capacity_ = size;
    next_ = std::min<size_t>(size * 2, kBlock);
  }
  void* p = reinterpret_cast<char*>(blocks_.back().get()) + used_;
  used_ += n;
  return p;
}

// Relaxed is enough because the caller already holds a reference, so the count cannot reach zero
// meanwhile.
void Retain(Store* s) { s->refs.fetch_add(1, std::memory_order_relaxed); }

void Release(Store* s) {
  // The release half publishes this owner's writes, and the acquire half lets the last owner see
  // them all before it deletes.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Built children whose last owner we were are taken apart from a work
  // list instead of by nested destructor calls.
  std::vector<Store*> work;
  auto detach = [&](Value& v) {
    if (Store* c = v.OwnedStore()) {
      // Cleared so that the value's own destructor, run by the delete of its container, does not
      // drop the same reference again.
      v.ref_.store = nullptr;
      if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) work.push_back(c);
    }
  };
  for (;;) {
    switch (s->kind) {
      case Store::Kind::Document: delete static_cast<Document*>(s); break;
      case Store::Kind::Text: delete static_cast<TextStore*>(s); break;
      case Store::Kind::Items: {
        auto* items = static_cast<ItemsStore*>(s);
        for (Value& v : items->items) detach(v);
        delete items;
        break;
      }
      case Store::Kind::Members: {
        auto* members = static_cast<MembersStore*>(s);
        for (Member& m : members->members) detach(m.value);
        delete members;
        break;
      }
    }
    if (work.empty()) return;
    s = work.back();
    work.pop_back();
  }
}

}  // namespace internal

void Value::SetText(Type t, std::string s) {
  Drop();
  type_ = t;
  // Read before the string is moved from below.
  size_ = s.size();
  if (s.size() <= kSmallMax) {
    flags_ = kSmall;
    std::memcpy(small_, s.data(), s.size());
    return;
  }
  flags_ = 0;
  auto* st = new internal::TextStore(std::move(s));
  // The pointer is taken from the stored string after the move, since moving a short string
  // changes where its characters live.
  ref_ = Ref{st->text.data(), st};
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.flags_ = b ? kTrue : 0;
  return v;
}

// The literal is not validated here. Without kChecked, the writer tests it and emits null for a
// malformed one and 0 for an empty one.
Value Value::Number(std::string literal) {
  Value v;
  v.SetText(Type::Number, std::move(literal));
  return v;
}

Value Value::Int(int64_t n) {
  Value v = Number(std::to_string(n));
  // Added after SetText, which overwrites the flags, and with |= so that kSmall survives.
  v.flags_ |= kChecked;
  return v;
}

Value Value::Uint(uint64_t n) {
  Value v = Number(std::to_string(n));
  v.flags_ |= kChecked;
  return v;
}

Value Value::Float(double d) {
  // Infinity minus itself is NaN, which compares unequal to 0. JSON has no spelling for either, so
  // the result is a null value.
  if (d != d || d - d != 0) return Value();  // NaN or infinite
  Value v = Number(FormatFloat(d));
  v.flags_ |= kChecked;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.SetText(Type::String, std::move(s));
  return v;
}

Value Value::Array() { return Array(std::vector<Value>{}); }
Value Value::Object() { return Object(std::vector<Member>{}); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  auto* st = new internal::ItemsStore(std::move(items));
  v.type_ = Type::Array;
  v.flags_ = kVector;
  // Points at the vector object, not its elements, so growth that moves the elements leaves the
  // reference valid.
  v.ref_ = Ref{&st->items, st};
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  auto* st = new internal::MembersStore(std::move(members));
  v.type_ = Type::Object;
  v.flags_ = kVector;
  v.ref_ = Ref{&st->members, st};
  return v;
}

// A value of another type is replaced by an empty array, losing its content. Don't copy this value
// while holding the returned reference: the copy would share the vector and see later writes.
std::vector<Value>& Value::MutableItems() {
  if (type_ != Type::Array) *this = Array();
  // Children in a document, or shared with a copy, are copied first.
  if ((flags_ & kVector) == 0 || ref_.store->refs.load(std::memory_order_acquire) != 1) {
    std::span<const Value> items = Items();
    Value fresh = Array(std::vector<Value>(items.begin(), items.end()));
    // The fresh array has no source position, so the old one is carried over before the assignment
    // replaces it.
    fresh.SetSpan(begin_, end_);
    *this = std::move(fresh);
  }
  return static_cast<internal::ItemsStore*>(ref_.store)->items;
}

std::vector<Member>& Value::MutableMembers() {
  if (type_ != Type::Object) *this = Object();
  if ((flags_ & kVector) == 0 || ref_.store->refs.load(std::memory_order_acquire) != 1) {
    std::span<const Member> members = Members();
    Value fresh = Object(std::vector<Member>(members.begin(), members.end()));
    fresh.SetSpan(begin_, end_);
    *this = std::move(fresh);
  }
  return static_cast<internal::MembersStore*>(ref_.store)->members;
}

// Searches from the back so that the last duplicate wins: "a" in {"a":1,"a":2} finds 2. The result
// points into this value's storage, so edits can invalidate it.
const Value* Value::Find(std::string_view key) const {
  auto ms = Members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view key) const {
  // An exact match wins wherever it stands: in {"id":1,"ID":2}, "id" finds 1, while "Id" falls
  // through to the folded search and finds 2.
  if (const Value* v = Find(key)) return v;
  auto ms = Members();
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

// Taking v by value keeps x.Push(x) from making a cycle: the argument is a separate value, and a
// shared vector is copied before the push.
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
        if (a->AsBool() != b->AsBool()) return false;
        break;
      case Type::Number:
      case Type::String:
        // Numbers compare by spelling, so 1 and 1.0 differ.
        if (a->Text() != b->Text()) return false;
        break;
      case Type::Array: {
        auto x = a->Items();
        auto y = b->Items();
        if (x.size() != y.size()) return false;
        // Equal sizes over the same storage mean the same children, so shared copies need no walk.
        if (x.data() == y.data()) break;
        for (size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
        break;
      }
      case Type::Object: {
        auto x = a->Members();
        auto y = b->Members();
        if (x.size() != y.size()) return false;
        if (x.data() == y.data()) break;
        for (size_t i = 0; i < x.size(); ++i) {
          // Keys are compared position by position, so objects with the same members in another
          // order are unequal.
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
