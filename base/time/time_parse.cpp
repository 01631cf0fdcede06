// Reading times by layout, with Go's rules: what each layout element takes,
// what it tolerates (a fraction after the seconds, a one-digit hour, day
// names in any case) and the exact error texts.
#include <optional>

#include "base/fmt/time_text.h"
#include "base/time/time.h"
#include "base/time/time_internal.h"

namespace hv::gotime {
namespace {

enum class Elem {
  Literal,
  LongYear,     // 2006
  Year,         // 06
  Month,        // Jan
  ZeroMonth,    // 01
  ZeroDay,      // 02
  UnderDay,     // _2
  WeekDay,      // Mon
  LongWeekDay,  // Monday
  Hour,         // 15
  ZeroMinute,   // 04
  ZeroSecond,   // 05
  ColonTZ,      // Z07:00
  NamedTZ,      // MST
};

// For a Literal, text is what the input must match. For other elements it is the sample quoted in
// error messages and does not steer the parsing.
struct Chunk {
  Elem elem;
  std::string_view text;
};

// Parsing walks chunks, while text is only quoted in errors, so a change to one must be made in
// the other by hand.
struct Layout {
  std::string_view text;
  const Chunk* chunks;
  size_t size;
};

// A fraction has no chunk of its own: ZeroSecond picks one up if present, in the HTTP layouts as
// well.
constexpr Chunk kRFC3339[] = {
    {Elem::LongYear, "2006"}, {Elem::Literal, "-"},   {Elem::ZeroMonth, "01"},  {Elem::Literal, "-"},
    {Elem::ZeroDay, "02"},    {Elem::Literal, "T"},   {Elem::Hour, "15"},       {Elem::Literal, ":"},
    {Elem::ZeroMinute, "04"}, {Elem::Literal, ":"},   {Elem::ZeroSecond, "05"}, {Elem::ColonTZ, "Z07:00"},
};
// The zone is a literal here, so an input ending in another zone name fails this layout.
constexpr Chunk kIMFFixdate[] = {
    {Elem::WeekDay, "Mon"},   {Elem::Literal, ", "},  {Elem::ZeroDay, "02"},    {Elem::Literal, " "},
    {Elem::Month, "Jan"},     {Elem::Literal, " "},   {Elem::LongYear, "2006"}, {Elem::Literal, " "},
    {Elem::Hour, "15"},       {Elem::Literal, ":"},   {Elem::ZeroMinute, "04"}, {Elem::Literal, ":"},
    {Elem::ZeroSecond, "05"}, {Elem::Literal, " GMT"},
};
constexpr Chunk kRFC850[] = {
    {Elem::LongWeekDay, "Monday"}, {Elem::Literal, ", "}, {Elem::ZeroDay, "02"},    {Elem::Literal, "-"},
    {Elem::Month, "Jan"},          {Elem::Literal, "-"},  {Elem::Year, "06"},       {Elem::Literal, " "},
    {Elem::Hour, "15"},            {Elem::Literal, ":"},  {Elem::ZeroMinute, "04"}, {Elem::Literal, ":"},
    {Elem::ZeroSecond, "05"},      {Elem::Literal, " "},  {Elem::NamedTZ, "MST"},
};
// This form carries no zone, so Parsed keeps its offset of 0 and the result is in UTC.
constexpr Chunk kANSIC[] = {
    {Elem::WeekDay, "Mon"},   {Elem::Literal, " "}, {Elem::Month, "Jan"},       {Elem::Literal, " "},
    {Elem::UnderDay, "_2"},   {Elem::Literal, " "}, {Elem::Hour, "15"},         {Elem::Literal, ":"},
    {Elem::ZeroMinute, "04"}, {Elem::Literal, ":"}, {Elem::ZeroSecond, "05"},   {Elem::Literal, " "},
    {Elem::LongYear, "2006"},
};

// N is deduced from the array, so the stored size follows the table when chunks are added or
// removed.
template <size_t N>
constexpr Layout MakeLayout(std::string_view text, const Chunk (&chunks)[N]) {
  return {text, chunks, N};
}

constexpr Layout kLayoutRFC3339 = MakeLayout("2006-01-02T15:04:05Z07:00", kRFC3339);
constexpr Layout kLayoutIMF = MakeLayout("Mon, 02 Jan 2006 15:04:05 GMT", kIMFFixdate);
constexpr Layout kLayoutRFC850 = MakeLayout("Monday, 02-Jan-06 15:04:05 MST", kRFC850);
constexpr Layout kLayoutANSIC = MakeLayout("Mon Jan _2 15:04:05 2006", kANSIC);

// An index past the end is simply not a digit, which lets callers probe ahead without checking the
// length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Leading [0-9]*; nullopt when the number does not fit.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so that x * 10 plus a digit cannot wrap around. On failure s is
    // left as it was; with no leading digit the result is 0 and s does not shrink, which callers
    // can detect by its size.
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// An optionally signed integer that must use all of s.
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::optional<uint64_t> q = LeadingInt(s);
  if (!q || !s.empty()) return std::nullopt;
  // The callers pass at most four characters, so the value and its negation fit with room to
  // spare.
  auto x = static_cast<int64_t>(*q);
  return neg ? -x : x;
}

// One or two digits (exactly two when fixed).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  // A failed read leaves s untouched. At most two digits are taken: "123" yields 12 and leaves "3"
  // for the next element to refuse.
  if (!IsDigit(s, 0)) return std::nullopt;
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// A name from the table, matched without regard to ASCII case; the index.
std::optional<int> Lookup(const std::string_view* names, int count, std::string_view& s) {
  // Names are tried in table order as prefixes of s, and s moves on only after a match, so "MON,
  // 02" gives index 1 among the short day names and leaves ", 02".
  for (int i = 0; i < count; ++i) {
    std::string_view name = names[i];
    if (s.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      char a = s[k], b = name[k];
      if (a != b) {
        a = static_cast<char>(a | 0x20);
        b = static_cast<char>(b | 0x20);
        // Setting bit 0x20 lowers ASCII letters but also makes pairs such as '[' and '{' equal, so
        // the range check limits the folding to letters.
        same = a == b && a >= 'a' && a <= 'z';
      }
    }
    if (same) {
      s.remove_prefix(name.size());
      return i;
    }
  }
  return std::nullopt;
}

void CutSpace(std::string_view& s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
}

// Matches a literal; a space in the literal matches any run of spaces. On
// failure value is left where the mismatch is.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // At least one space is required unless the value has already ended, in which case the
      // spaces of the literal match nothing.
      if (!value.empty() && value[0] != ' ') return false;
      CutSpace(prefix);
      CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// "+hh" or "-hh" with hh at most 23; the length taken, 0 when not one.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  std::optional<uint64_t> x = LeadingInt(rest);
  // An unchanged length after the sign means that no digit was read. Example: "+3" returns 2,
  // while "+" and "+24" return 0.
  if (!x || rest.size() == value.size() - 1 || *x > 23) return 0;
  return value.size() - rest.size();
}

// The length of a zone abbreviation at the start of value, 0 when none.
size_t TimeZoneLength(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two contain lower-case letters, so the count of capitals below would not recognise them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // A GMT name may carry an hour offset: "GMT+3" gives 3 + 2 = 5. If no valid offset follows, only
  // the three letters are taken.
  if (value.substr(0, 3) == "GMT") return value.size() == 3 ? 3 : 3 + SignedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return SignedOffsetLength(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  // Counting goes up to six so that a run longer than five capitals is seen and refused instead of
  // being cut short. Example: "CET" gives 3, "CEST" gives 4 and "ABCD" gives 0.
  switch (upper) {
    case 3: return 3;
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// With an empty message the error quotes the element and the text that failed it; otherwise the
// message follows the quoted input and both element arguments are ignored.
Error ParseError(const Layout& layout, std::string_view value, std::string_view layoutElem,
                 std::string_view valueElem, const std::string& message) {
  using gofmt::detail::QuoteTimeText;
  if (message.empty()) {
    return Error("parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout.text) + ": cannot parse " +
                 QuoteTimeText(valueElem) + " as " + QuoteTimeText(layoutElem));
  }
  return Error("parsing time " + QuoteTimeText(value) + message);
}

// Collects the fields as the elements are read. Each of the four layouts sets month and day, so
// the -1 marks are gone by the time ParseLayout checks the day.
struct Parsed {
  int64_t year = 0;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int32_t offset = 0;  // zone names other than numeric offsets read as UTC
};

// A ".123" or ",123" after the seconds; digits past nine are ignored.
void ParseFraction(std::string_view& value, Parsed& p) {
  // A separator without a digit after it stays in value, so the next chunk or the check for extra
  // text reports it.
  if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) return;
  size_t n = 2;
  while (IsDigit(value, n)) ++n;
  // n includes the separator, so 10 stands for nine digits. Example: ".5" gives ns = 5, and eight
  // multiplications by ten make it 500000000.
  std::string_view digits = value.substr(1, (n > 10 ? 10 : n) - 1);
  int64_t ns = 0;
  for (char c : digits) ns = ns * 10 + (c - '0');
  for (size_t k = digits.size(); k < 9; ++k) ns *= 10;
  p.nsec = ns;
  // Removes digits past the ninth too, so they do not turn up as extra text.
  value.remove_prefix(n);
}

// A one- or two-digit field; a value outside [lo, hi] names the field in
// `range`.
bool NumberField(std::string_view& value, bool fixed, int lo, int hi, const char* name, int& dst,
                 const char*& range) {
  std::optional<int> v = GetNum(value, fixed);
  if (!v) return false;
  dst = *v;
  // An out-of-range number still returns true, because it was well formed; the caller must look at
  // range as well as the result.
  if (*v < lo || *v > hi) range = name;
  return true;
}

// Reads one element; false on a malformed value, or `range` names the
// field that is out of range.
bool ParseElem(Elem elem, std::string_view& value, Parsed& p, const char*& range) {
  switch (elem) {
    case Elem::Literal:
      return true;
    case Elem::LongYear: {
      // Insisting on a leading digit keeps out a sign, which Atoi would accept.
      if (value.size() < 4 || !IsDigit(value, 0)) return false;
      std::optional<int64_t> y = Atoi(value.substr(0, 4));
      value.remove_prefix(4);
      if (!y) return false;
      p.year = *y;
      return true;
    }
    case Elem::Year: {
      if (value.size() < 2) return false;
      std::optional<int64_t> y = Atoi(value.substr(0, 2));
      if (!y) return false;
      value.remove_prefix(2);
      // Two-digit years are split at 69: 69 becomes 1969 and 68 becomes 2068.
      p.year = *y + (*y >= 69 ? 1900 : 2000);
      return true;
    }
    case Elem::Month: {
      std::optional<int> m = Lookup(detail::kShortMonthNames, 12, value);
      if (!m) return false;
      p.month = *m + 1;
      return true;
    }
    case Elem::ZeroMonth:
      return NumberField(value, true, 1, 12, "month", p.month, range);
    case Elem::ZeroDay:
    case Elem::UnderDay: {
      if (elem == Elem::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      // Any one- or two-digit day; the calendar check comes at the end.
      std::optional<int> d = GetNum(value, elem == Elem::ZeroDay);
      if (!d) return false;
      p.day = *d;
      return true;
    }
    case Elem::WeekDay:
      // The name must exist but is not compared with the date, so "Tue, 02 Jan 2006" parses
      // although that day was a Monday.
      return Lookup(detail::kShortDayNames, 7, value).has_value();
    case Elem::LongWeekDay:
      return Lookup(detail::kLongDayNames, 7, value).has_value();
    case Elem::Hour:
      // Not fixed, so a one-digit hour such as "9:05:00" is accepted, unlike minutes and seconds.
      return NumberField(value, false, 0, 23, "hour", p.hour, range);
    case Elem::ZeroMinute:
      return NumberField(value, true, 0, 59, "minute", p.minute, range);
    case Elem::ZeroSecond:
      if (!NumberField(value, true, 0, 59, "second", p.second, range)) return false;
      if (range == nullptr) ParseFraction(value, p);
      return true;
    case Elem::ColonTZ: {
      if (!value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        p.offset = 0;
        return true;
      }
      // The form has fixed positions: sign at 0, hours at 1 and 2, colon at 3, minutes at 4 and 5.
      // "+0700" is therefore refused.
      if (value.size() < 6 || value[3] != ':') return false;
      std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
      char sign = value[0];
      value.remove_prefix(6);
      std::optional<int> h = GetNum(hh, true);
      std::optional<int> m = h ? GetNum(mm, true) : std::nullopt;
      // Offsets of 24 hours or 60 minutes are written by some and allowed.
      if (h && *h > 24) range = "time zone offset hour";
      if (m && *m > 60) range = "time zone offset minute";
      // range may already be set here, and ParseLayout looks at it first, so an excessive hour is
      // reported as out of range even if the sign is bad too.
      if (!h || !m || (sign != '+' && sign != '-')) return false;
      // Example: "-01:30" gives (1 * 60 + 30) * 60 * -1 = -5400 seconds.
      p.offset = (*h * 60 + *m) * 60 * (sign == '-' ? -1 : 1);
      return true;
    }
    case Elem::NamedTZ: {
      if (value.substr(0, 3) == "UTC") {
        value.remove_prefix(3);
        return true;
      }
      // The name is only read past; p.offset stays 0 whatever it says, even for "GMT+3".
      size_t n = TimeZoneLength(value);
      if (n == 0) return false;
      value.remove_prefix(n);
      return true;
    }
  }
  return false;
}

// Walks the chunks in order while value shrinks from the front; orig stays whole because the
// errors quote the full input. The first chunk that fails ends the parse.
Result<Time> ParseLayout(const Layout& layout, std::string_view orig) {
  std::string_view value = orig;
  Parsed p;
  for (size_t k = 0; k < layout.size; ++k) {
    const Chunk& c = layout.chunks[k];
    if (c.elem == Elem::Literal) {
      if (!Skip(value, c.text)) return ParseError(layout, orig, c.text, value, "");
      continue;
    }
    // An element may consume text before it fails, so the error quotes the input from where the
    // element began.
    std::string_view hold = value;
    const char* range = nullptr;
    bool ok = ParseElem(c.elem, value, p, range);
    // Tested before ok, since NumberField reports success for a well-formed number that is out of
    // range.
    if (range != nullptr) return ParseError(layout, orig, c.text, value, std::string(": ") + range + " out of range");
    if (!ok) return ParseError(layout, orig, c.text, hold, "");
  }
  if (!value.empty()) {
    return ParseError(layout, orig, "", value, ": extra text: " + gofmt::detail::QuoteTimeText(value));
  }
  // The day can only be judged once month and year are known, and the IMF and RFC 850 layouts read
  // it before them. Without this check Date would carry 30 February over into March.
  if (p.day < 1 || p.day > detail::DaysIn(p.month, p.year)) {
    return ParseError(layout, orig, "", value, ": day out of range");
  }
  return Time::Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nsec, p.offset);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout(kLayoutRFC3339, s); }

Result<Time> ParseHTTPDate(std::string_view s) {
  for (const Layout* layout : {&kLayoutIMF, &kLayoutRFC850}) {
    // Each attempt starts again from the whole input. "Monday, ..." fails the first layout because
    // WeekDay takes "Mon" and the literal then meets "day", so the second layout gets its turn.
    Result<Time> t = ParseLayout(*layout, s);
    if (t) return t;
  }
  return ParseLayout(kLayoutANSIC, s);
}

}  // namespace hv::gotime
