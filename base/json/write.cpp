// The writer: Go's encoding/json text. It walks values with an explicit
// stack, so nesting depth never costs call stack.
#include <vector>

#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace hv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t upTo) { out.append(s.substr(start, upTo - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (r.value == text::kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(i);
  out.push_back('"');
}

void AppendNumber(std::string& out, const std::string& literal) {
  // A number built from unchecked text must not turn into other JSON.
  if (literal.empty()) {
    out += "0";
  } else if (internal::NumberLength(literal, 0) != literal.size()) {
    out += "null";
  } else {
    out += literal;
  }
}

// Emits values compactly or indented as Go's json.Indent lays them out.
// With `raw` set, strings and keys are copied from their span in `raw`
// (re-indenting existing text); otherwise they are written from their text.
class Emitter {
 public:
  // `pretty`: every item and member on its own line, after `prefix` and
  // one `indent` per level.
  Emitter(std::string& out, bool escapeHTML, bool pretty, std::string_view prefix, std::string_view indent,
          const std::string_view* raw)
      : out_(out), escapeHTML_(escapeHTML), pretty_(pretty), prefix_(prefix), indent_(indent), raw_(raw) {}

  void Run(const Value& root) {
    Open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const bool object = f.v->IsObject();
      const size_t n = object ? f.v->Members().size() : f.v->Items().size();
      if (f.next == n) {
        stack_.pop_back();
        Newline();
        out_.push_back(object ? '}' : ']');
        continue;
      }
      if (f.next > 0) out_.push_back(',');
      Newline();
      const Value* child;
      if (object) {
        const Member& m = f.v->Members()[f.next];
        if (raw_ != nullptr) {
          out_ += raw_->substr(m.keyBegin, m.keyEnd - m.keyBegin);
        } else {
          AppendQuoted(out_, m.key, escapeHTML_);
        }
        out_ += pretty_ ? ": " : ":";
        child = &m.value;
      } else {
        child = &f.v->Items()[f.next];
      }
      ++f.next;  // before Open, which may grow the stack
      Open(*child);
    }
  }

 private:
  struct Frame {
    const Value* v;
    size_t next;
  };

  void Open(const Value& v) {
    switch (v.type()) {
      case Type::Null: out_ += "null"; return;
      case Type::Bool: out_ += v.AsBool() ? "true" : "false"; return;
      case Type::Number: AppendNumber(out_, v.Text()); return;
      case Type::String:
        if (raw_ != nullptr) {
          out_ += v.RawIn(*raw_);
        } else {
          AppendQuoted(out_, v.Text(), escapeHTML_);
        }
        return;
      case Type::Array:
        if (v.Items().empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        break;
      case Type::Object:
        if (v.Members().empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        break;
    }
    stack_.push_back(Frame{&v, 0});
  }

  void Newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_ += prefix_;
    for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
  }

  std::string& out_;
  bool escapeHTML_;
  bool pretty_;
  std::string_view prefix_, indent_;
  const std::string_view* raw_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string QuoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escapeHTML);
  return out;
}

void WriteTo(std::string& out, const Value& v, const WriteOptions& opts) {
  bool pretty = !opts.prefix.empty() || !opts.indent.empty();
  Emitter(out, opts.escapeHTML, pretty, opts.prefix, opts.indent, nullptr).Run(v);
}

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  WriteTo(out, v, opts);
  return out;
}

Result<std::string> Indent(std::string_view input, std::string_view prefix, std::string_view indent) {
  Value v = HV_TRY(Parse(input));
  std::string out;
  // Unlike Write, Indent breaks lines even with empty prefix and indent.
  Emitter(out, false, true, prefix, indent, &input).Run(v);
  // Leading space is dropped, trailing space is kept.
  out += input.substr(v.End());
  return out;
}

Result<std::string> Compact(std::string_view input) {
  Value v = HV_TRY(Parse(input));
  std::string out;
  Emitter(out, false, false, {}, {}, &input).Run(v);
  return out;
}

}  // namespace hv::json
