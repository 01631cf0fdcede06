/*
 * Expands a Go-style format string against a list of tagged arguments. Render walks the format,
 * collects flags, width, precision and verb into a Spec, has FormatOne turn the next argument into
 * text by its kind, and lets Pad bring that text to the width. Mistakes in the format or its
 * arguments do not stop the work; they appear in the output as %!... markers. SprintfArgs returns
 * the text, while ErrorfArgs also attaches the first error given to %w as the cause.
 */
#include <cstring>

#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::gofmt {
namespace {

// For width and precision -1 means not given, which differs from 0: "%.0f" drops the decimals,
// "%f" prints six.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Width is measured in code points. For -42 under %05d the body has 3, so 2 zeros go in after the
// sign: -0042. A body already wide enough is left uncut.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = text::RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - n;
  // Left alignment is tested first and so beats zero padding, even if both flags are set.
  if (sp.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (sp.zero) {
    // Zero padding goes after the sign of a number.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out.push_back(body[0]);
      out.append(pad, '0');
      out.append(body.substr(1));
    } else {
      out.append(pad, '0');
      out.append(body);
    }
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

// With the space flag the byte pairs are separated: bytes 01 and ab give "01 ab" instead of
// "01ab".
std::string Hex(std::string_view s, bool upper, bool spaced) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spaced && i > 0) out.push_back(' ');
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// %c and %q of an integer: values past the last code point (and negative
// ones) print as U+FFFD.
char32_t AsRune(uint64_t v) { return v > text::kMaxRune ? text::kRuneError : static_cast<char32_t>(v); }

// Go's strconv.CanBackquote: one line of valid UTF-8 without a backquote,
// control characters other than tab, or a byte order mark.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    text::Rune r = text::DecodeRune(s.substr(i));
    i += r.size;
    // The controls, backquote and 0x7F refused below are one-byte characters, so a longer rune
    // needs no check but the one for the byte order mark.
    if (r.size > 1) {
      if (r.value == 0xFEFF) return false;
      continue;
    }
    if (r.value == text::kRuneError) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

// Takes sign and magnitude apart so that the smallest int64_t, whose magnitude does not fit the
// signed type, prints like other values. The order of the steps matters: precision zeros, then the
// base prefix, then the sign. 255 under %+#.4x goes from "ff" to "00ff", "0x00ff" and "+0x00ff".
std::string FormatInt(bool negative, uint64_t mag, const Spec& sp) {
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The loop below adds nothing for zero, so its single digit is set here.
  if (mag == 0) digits = "0";
  while (mag > 0) {
    // Remainders arrive lowest digit first, hence the insertion at the front: 8 in octal yields 0,
    // then 1, giving "10".
    digits.insert(digits.begin(), d[mag % base]);
    mag /= base;
  }
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp) {
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    // A leading zero, from the value 0 or from precision, already serves as the octal prefix.
    if (base == 8 && digits[0] != '0') digits.insert(0, "0");
  }
  if (negative) {
    digits.insert(digits.begin(), '-');
  } else if (sp.plus) {
    digits.insert(digits.begin(), '+');
  } else if (sp.space) {
    digits.insert(digits.begin(), ' ');
  }
  return digits;
}

// Without a precision, f and e use six decimals, while g and v use the shortest digits.
std::string FormatFloatVerb(double v, const Spec& sp) {
  std::string body;
  switch (sp.verb) {
    case 'f':
    case 'F': body = FormatFloat(v, 'f', sp.prec < 0 ? 6 : sp.prec); break;
    case 'e':
    case 'E': body = FormatFloat(v, sp.verb, sp.prec < 0 ? 6 : sp.prec); break;
    case 'g':
    case 'G': body = FormatFloat(v, sp.verb, sp.prec); break;
    default: body = sp.prec < 0 ? FormatFloatV(v) : FormatFloat(v, 'g', sp.prec); break;
  }
  if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  // Runs after the plus step, so a '+' just added keeps the space out when both flags are set.
  if (sp.space && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, " ");
  return body;
}

// Precision cuts the input before it is quoted or converted, so quotes and escapes are not
// counted. It counts runes, except for x and X, where it counts bytes: "é" under %.1x gives "c3".
std::string FormatString(std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 'q': {
      if (sp.prec >= 0) s = text::CutRunes(s, static_cast<size_t>(sp.prec));
      if (sp.sharp && CanBackquote(s)) return "`" + std::string(s) + "`";
      return sp.plus ? QuoteASCII(s) : Quote(s);
    }
    case 'x':
    case 'X': {
      if (sp.prec >= 0 && s.size() > static_cast<size_t>(sp.prec)) s = s.substr(0, static_cast<size_t>(sp.prec));
      return Hex(s, sp.verb == 'X', sp.space);
    }
    default:
      if (sp.prec >= 0) s = text::CutRunes(s, static_cast<size_t>(sp.prec));
      return std::string(s);
  }
}

// An error object takes precedence over a sentinel, the same order in which ErrorfArgs picks the
// cause.
std::string ErrorText(const Arg& a) {
  if (a.err != nullptr) return a.err->Message();
  if (a.sentinel != nullptr) return std::string(a.sentinel->Message());
  return "<nil>";
}

std::string FormatOne(const Arg& a, const Spec& sp, bool& numeric);

// The callback applies the verb and flags to the single items, so %q gives ["a" "b c"] with quotes
// inside the brackets. An empty list prints as "[]".
template <class T, class F>
std::string FormatList(const std::vector<T>& items, const Spec& sp, F one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += one(items[i], sp);
  }
  out.push_back(']');
  return out;
}

// Names the type and value beside the verb: true under %d gives %!d(bool=true). Kinds without a
// case here show as "value" with nothing after the equals sign.
std::string BadVerb(const Arg& a, char verb) {
  std::string type;
  std::string val;
  switch (a.kind) {
    case Arg::Kind::Bool: type = "bool"; val = FormatBool(a.b); break;
    case Arg::Kind::Int: type = "int"; val = std::to_string(a.i); break;
    case Arg::Kind::Uint: type = "uint"; val = std::to_string(a.u); break;
    case Arg::Kind::Float: type = "float64"; val = FormatFloatV(a.f); break;
    case Arg::Kind::String: type = "string"; val = std::string(a.Text()); break;
    default: type = "value"; break;
  }
  return std::string("%!") + verb + "(" + type + "=" + val + ")";
}

std::string FormatOne(const Arg& a, const Spec& sp, bool& numeric) {
  // Tells the caller whether the text is a number, so that Pad may put zeros behind its sign. It
  // is reset here because most branches leave it alone.
  numeric = false;
  switch (a.kind) {
    case Arg::Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') return FormatBool(a.b);
      return BadVerb(a, sp.verb);
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind == Arg::Kind::Int && a.i < 0;
      // Inverting and adding one in unsigned arithmetic gives the magnitude without signed
      // overflow; for the smallest int64_t it is 2^63.
      uint64_t mag = a.kind == Arg::Kind::Uint ? a.u
                     : neg                      ? (~static_cast<uint64_t>(a.i) + 1)
                                                : static_cast<uint64_t>(a.i);
      // %c, %q and %U see a negative value as its two's complement.
      uint64_t raw = a.kind == Arg::Kind::Uint ? a.u : static_cast<uint64_t>(a.i);
      switch (sp.verb) {
        case 'c': return text::EncodeRune(AsRune(raw));
        case 'q': return QuoteRune(AsRune(raw));
        case 'U': {
          // A fresh Spec keeps the caller's flags and precision out of the digits. 0x41 comes back
          // as "41" and is filled up to "0041".
          std::string h = FormatInt(false, raw, Spec{.verb = 'X'});
          while (h.size() < 4) h.insert(0, "0");
          return "U+" + h;
        }
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b':
          numeric = true;
          return FormatInt(neg, mag, sp);
        case 'f': case 'g': case 'e':
          return BadVerb(a, sp.verb);
        default:
          numeric = true;
          return FormatInt(neg, mag, sp);
      }
    }
    case Arg::Kind::Float:
      numeric = true;
      if (sp.verb == 'd' || sp.verb == 's' || sp.verb == 'q') return BadVerb(a, sp.verb);
      return FormatFloatVerb(a.f, sp);
    case Arg::Kind::String:
      return FormatString(a.Text(), sp);
    case Arg::Kind::Error:
      return FormatString(ErrorText(a), sp);
    case Arg::Kind::Duration:
      // %d prints the bare nanosecond count. The other verbs work on the text form, so 5 minutes
      // is 300000000000 under %d and 5m0s under %v.
      if (sp.verb == 'd') {
        numeric = true;
        bool neg = a.i < 0;
        return FormatInt(neg, neg ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i), sp);
      }
      return FormatString(FormatDuration(std::chrono::nanoseconds(a.i)), sp);
    case Arg::Kind::Strings:
      return FormatList(a.strs, sp, [](const std::string& s, const Spec& p) { return FormatString(s, p); });
    case Arg::Kind::Ints:
      return FormatList(a.ints, sp, [](int64_t v, const Spec& p) {
        bool neg = v < 0;
        return FormatInt(neg, neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v), p);
      });
  }
  return {};
}

// Keeps two positions: i for the next format byte and argi for the next argument. A non-null
// wrapped receives a pointer into args, so it is valid only as long as that vector is unchanged.
std::string Render(std::string_view format, const std::vector<Arg>& args, const Arg** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      // Copies the literal text up to the next percent sign in one piece.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order. A 0 at this point is a flag, so a width starts with a digit
    // from 1 to 9, and '-' cancels zero padding whether it comes before or after.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') { sp.minus = true; sp.zero = false; }
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = !sp.minus;
      else if (f == ' ') sp.space = true;
      else break;
    }
    // Reads a width or precision, either as digits or from an argument through '*'. With neither
    // present dst keeps its value, so "%.f" stays at the precision 0 set before the call.
    auto number = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Arg::Kind::Int || args[argi].kind == Arg::Kind::Uint)) {
          dst = static_cast<int>(args[argi].kind == Arg::Kind::Int ? args[argi].i : static_cast<int64_t>(args[argi].u));
          // Comparing addresses tells width from precision. A '*' width of -5 means width 5 with
          // left alignment; a negative precision stays negative and so counts as not given.
          if (dst < 0 && &dst == &sp.width) { sp.minus = true; dst = -dst; }
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
          // The position moves on even when no argument is left, so argi can pass args.size();
          // later tests compare with >= or < for that reason.
          ++argi;
        }
        return;
      }
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          v = v * 10 + (format[i] - '0');
          // Clamping after each digit keeps v * 10 + 9 within int however long the digit run is.
          if (v > 1000000) v = 1000000;
          ++i;
        }
        dst = v;
      }
    };
    number(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // A literal percent sign takes no argument of its own, and its flags and width have no effect.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (sp.verb == 'w') {
      if (a.kind == Arg::Kind::Error) {
        // The first error wins: with two %w verbs both are printed, but just one is recorded.
        if (wrapped != nullptr && *wrapped == nullptr) *wrapped = &a;
        sp.verb = 'v';
      } else {
        out += BadVerb(a, 'w');
        continue;
      }
    }
    bool numeric = false;
    std::string body = FormatOne(a, sp, numeric);
    Spec padSpec = sp;
    // Other verbs on text pad with spaces: true under %05t gives " true", whereas "ab" under %05s
    // gives "000ab".
    if (!numeric && sp.verb != 's' && sp.verb != 'v' && sp.verb != 'q' && sp.verb != 'x' && sp.verb != 'X') padSpec.zero = false;
    Pad(out, body, padSpec, numeric);
  }
  // Arguments left over are listed with a default Spec, as %v would print them: the format "a"
  // with 7 gives "a%!(EXTRA int=7)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      bool numeric = false;
      const Arg& a = args[k];
      const char* type = a.kind == Arg::Kind::String ? "string"
                         : a.kind == Arg::Kind::Int  ? "int"
                         : a.kind == Arg::Kind::Bool ? "bool"
                                                     : "value";
      out += type;
      out += "=";
      out += FormatOne(a, Spec{}, numeric);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  // Null switches off recording a cause; %w still prints an error as %v does.
  return Render(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args) {
  const Arg* wrapped = nullptr;
  std::string msg = Render(format, args, &wrapped);
  Error e(std::move(msg));
  // With no error given to %w, the message alone is returned and no cause is attached.
  if (wrapped != nullptr) {
    if (wrapped->err != nullptr) return e.WithCause(*wrapped->err);
    if (wrapped->sentinel != nullptr) return e.WithCause(Error(*wrapped->sentinel));
  }
  return e;
}

}  // namespace hv::gofmt
