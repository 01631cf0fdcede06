/*
 * Converts between flag text and the variables behind the flags. Set stores through p_ only after
 * any parsing has succeeded, so bad input leaves the variable unchanged.
 */
#include <string>

#include "base/flag/flag.h"
#include "base/flag/numbers.h"
#include "base/fmt/fmt.h"

namespace hv::flag {

Status StringValue::Set(std::string_view text) {
  p_->assign(text);
  return Ok();
}

Status BoolValue::Set(std::string_view text) {
  *p_ = HV_TRY(detail::ParseBool(text));
  return Ok();
}

Status IntValue::Set(std::string_view text) {
  *p_ = HV_TRY(detail::ParseInt(text));
  return Ok();
}

Status UintValue::Set(std::string_view text) {
  *p_ = HV_TRY(detail::ParseUint(text));
  return Ok();
}

Status FloatValue::Set(std::string_view text) {
  *p_ = HV_TRY(detail::ParseFloat(text));
  return Ok();
}

std::string FloatValue::String() const { return gofmt::FormatFloat(*p_, 'g', -1); }

Status DurationValue::Set(std::string_view text) {
  auto d = gofmt::ParseDuration(text);
  // Every reason a duration does not read is reported as a parse error.
  if (!d) return ErrParse;
  *p_ = *d;
  return Ok();
}

std::string DurationValue::String() const { return gofmt::FormatDuration(*p_); }

Status StringListValue::Set(std::string_view text) {
  // Repeating the flag extends the list: "-I a -I b" adds a and then b after whatever was there
  // when the flag was defined.
  p_->emplace_back(text);
  return Ok();
}

std::string StringListValue::String() const { return gofmt::Sprintf("%v", *p_); }

}  // namespace hv::flag
