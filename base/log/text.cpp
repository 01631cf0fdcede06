/*
 * Turns messages and typed values into key=value lines and implements Logger on top of them. Log
 * checks the level, takes the time from Outputs, builds the whole line in memory and passes it on
 * in one call, so a line is written whole. Pairs given to With are formatted once into context_
 * and copied as they are into later lines, between the message and the call's own pairs.
 */
#include <cstdint>
#include <cstdio>

#include "base/fmt/fmt.h"
#include "base/log/log.h"
#include "base/log/outputs.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace hv::log {
namespace {

// Scans byte by byte for ASCII and rune by rune above it, stopping at the first character that
// calls for quotes. The empty string needs them so that "key=" is not left without a visible
// value.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not call for quotes.
      if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    // Invalid bytes decode as U+FFFD, which is quoted too; every space
    // but ' ' is non-printable.
    text::Rune r = text::DecodeRune(s.substr(i));
    if (r.value == text::kRuneError || !text::IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
}

// The key is quoted here but the value is not: callers pass it already formatted, and quoting
// again would escape its quotes. The leading space lets pairs follow any text directly.
void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += QuoteIfNeeded(key);
  out += '=';
  out += value;
}

// Appends the pairs args make: "key", value, ... or Attrs.
void AppendItems(std::string& out, const std::vector<detail::Item>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const detail::Item& item = args[i];
    if (item.attr) {
      AppendPair(out, item.attr->key, FormatValue(item.attr->value));
    } else if (item.arg->kind == gofmt::Arg::Kind::String && i + 1 < args.size()) {
      // Takes the value along with its key, so the loop moves on by two. A string in last place
      // has no value and falls to the "!BADKEY" branch, as does a non-string where a key is due.
      const detail::Item& next = args[++i];
      if (next.arg) {
        AppendPair(out, item.arg->Text(), FormatValue(*next.arg));
      } else {
        // An Attr in a value's place prints as its own "key=value" text.
        std::string text = gofmt::SprintfArgs("%s=%v", {next.attr->key, next.attr->value});
        // The '=' in this text forces quotes: "k" followed by Attr("a", 1) gives k="a=1".
        AppendPair(out, item.arg->Text(), QuoteIfNeeded(text));
      }
    } else {
      AppendPair(out, "!BADKEY", FormatValue(*item.arg));
    }
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string QuoteIfNeeded(std::string_view s) {
  return NeedsQuoting(s) ? gofmt::Quote(s) : std::string(s);
}

std::string FormatValue(const gofmt::Arg& v) {
  using Kind = gofmt::Arg::Kind;
  // Booleans, numbers and durations print without characters that need quoting, so they skip the
  // check; text of other kinds goes through it.
  switch (v.kind) {
    case Kind::Bool: return gofmt::FormatBool(v.b);
    case Kind::Int: return std::to_string(v.i);
    case Kind::Uint: return std::to_string(v.u);
    case Kind::Float: return gofmt::FormatFloat(v.f, 'g', -1);
    case Kind::Duration: return gofmt::FormatDuration(std::chrono::nanoseconds(v.i));
    case Kind::String: return QuoteIfNeeded(v.Text());
    case Kind::Error:
      return QuoteIfNeeded(v.err != nullptr ? v.err->Message() : v.sentinel->Message());
    default: return QuoteIfNeeded(gofmt::SprintfArgs("%+v", {v}));
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down to whole milliseconds before splitting into fields, so times before 1970 do not
  // slip into the next millisecond.
  gotime::Time local = gotime::Time::FromTimePoint(floor<milliseconds>(t)).Local();
  gotime::Time::Fields f = local.Civil();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<long long>(f.year),
                        f.month, f.day, f.hour, f.minute, f.second, static_cast<int>(f.nanosecond / 1000000));
  std::string out(buf, static_cast<size_t>(n));
  // Minutes east of UTC. The sign is taken off before dividing: -180 gives '-', then 180 / 60 = 3
  // and 180 % 60 = 0, so "-03:00".
  long off = local.Offset() / 60;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

namespace {

std::string Line(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                 std::string_view context, const std::vector<detail::Item>& args) {
  std::string line = "time=" + FormatTime(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=" + QuoteIfNeeded(msg);
  line += context;
  AppendItems(line, args);
  line += '\n';
  return line;
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const std::vector<detail::Item>& args) {
  return Line(t, level, msg, "", args);
}

Logger::Logger() = default;

Logger::Logger(Destination dest, Level level)
    : out_(std::make_shared<detail::Outputs>(std::move(dest))), level_(level) {}

void Logger::Log(Level level, std::string_view msg, const std::vector<detail::Item>& args) const {
  // Dropped lines return before the clock is read or anything is formatted.
  if (!out_ || !Enabled(level)) return;
  out_->WriteLine(Line(out_->Now(), level, msg, context_, args));
}

Logger Logger::WithItems(const std::vector<detail::Item>& args) const {
  Logger l = *this;
  // Pairs are completed within this call: a key left over here becomes "!BADKEY" and does not join
  // with arguments of a later line.
  AppendItems(l.context_, args);
  return l;
}

}  // namespace hv::log
