/*
 * Builds the daemon's lines: Print puts a UTC time before the message and hands the finished line
 * to Write, which masks it and passes it to the shared Outputs.
 */
#include <time.h>

#include <cstdio>

#include "base/log/log.h"
#include "base/log/outputs.h"

namespace hv::log {

std::string FormatPlainPrefix(std::chrono::system_clock::time_point t) {
  // Rounding down first keeps times before 1970 in their own second.
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

PlainLogger::PlainLogger() = default;

PlainLogger::PlainLogger(Destination dest, Redactor redact)
    : out_(std::make_shared<detail::Outputs>(std::move(dest))), redact_(std::move(redact)) {}

void PlainLogger::Print(std::string_view message) const {
  if (!out_) return;
  std::string line = FormatPlainPrefix(out_->Now());
  line += message;
  // The prefix makes line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  Write(line);
}

size_t PlainLogger::Write(std::string_view line) const {
  // Without a destination the full length is still reported, as after a write.
  if (!out_) return line.size();
  if (redact_) {
    out_->WriteLine(redact_(line));
  } else {
    out_->WriteLine(line);
  }
  return line.size();
}

}  // namespace hv::log
