#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fs/fd.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "tools/havelo-machine/internal/browserfiles/browserfiles.h"

namespace hv::machine::browserfiles {

namespace {

// Whether a parse failed only because the input stopped before the value
// did, so that more input may complete it.
bool EndedEarly(const Error& err, size_t inputSize) {
  const json::SyntaxError* syntax = As<json::SyntaxError>(err);
  return syntax != nullptr && syntax->offset >= inputSize;
}

// Reads until the buffer holds one whole JSON value, the input ends or the
// limit is reached; a caller that keeps its end open after the request is
// answered without waiting for it to close.
Result<Request> ReadRequest(int input) {
  std::string buf;
  json::ParseOptions parse;
  parse.allowTrailing = true;
  char chunk[16 * 1024];
  for (;;) {
    const size_t room = kMaxRequestBytes - buf.size();
    ssize_t n = room == 0 ? 0 : ::read(input, chunk, std::min(sizeof chunk, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrFolderActionRefused;
    buf.append(chunk, static_cast<size_t>(n));
    auto value = json::Parse(buf, parse);
    if (!value && n > 0 && EndedEarly(value.error(), buf.size())) continue;
    if (!value) return ErrFolderActionRefused;
    json::DecodeOptions strict = json::Strict();
    strict.allowTrailing = true;
    Request request;
    if (!json::FromValue(*value, request, strict, buf)) return ErrFolderActionRefused;
    return request;
  }
}

}  // namespace

Status Run(int input, int output) {
  const Request request = HV_TRY(ReadRequest(input));
  const json::Value answer = HV_TRY(Apply(request));
  if (!fs::WriteAll(output, json::Write(answer) + "\n", "stdout")) return ErrFolderActionRefused;
  return Ok();
}

}  // namespace hv::machine::browserfiles
