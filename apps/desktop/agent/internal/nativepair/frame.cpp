// Native-messaging frames: a 4-byte little-endian length, then the JSON.
#include <cstdint>
#include <string>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/net/net.h"
#include "base/text/text.h"

namespace hv::agentd::nativepair {
namespace {

// Fills `buf` from `r`; how many bytes arrived before the end of input.
Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A Reader may give fewer bytes than asked, so each turn asks for what is still missing and
    // places it after what came before.
    size_t k = HV_TRY(r.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

}  // namespace

Result<std::string> ReadFrame(Reader& r) {
  unsigned char head[4];
  size_t got = HV_TRY(ReadFull(r, reinterpret_cast<char*>(head), sizeof head));
  if (got == 0) return net::ErrEOF;
  if (got < sizeof head) return ErrShortRead;
  // The lowest byte comes first: 2c 01 00 00 gives 0x2c + 0x100 = 300. Each byte is widened before
  // its shift, so the top one cannot run into an int's sign bit.
  uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
               uint32_t(head[3]) << 24;
  if (n == 0 || n > kMaxFrame) return ErrRefused;
  std::string body(n, '\0');
  got = HV_TRY(ReadFull(r, body.data(), n));
  // This holds even when no body byte came: the length promised some, so it is not a clean end.
  if (got < n) return ErrShortRead;
  if (!text::ValidUTF8(body)) return ErrRefused;
  return body;
}

Status WriteFrameBytes(Writer& w, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrame) return ErrRefused;
  // The size check above keeps this cast from cutting anything off.
  auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; i++) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame.append(body);
  size_t done = 0;
  while (done < frame.size()) {
    size_t k = HV_TRY(w.Write(frame.data() + done, frame.size() - done));
    // A count of zero would leave `done` where it is and the loop would not end.
    if (k == 0) return ErrShortWrite;
    done += k;
  }
  return Ok();
}

}  // namespace hv::agentd::nativepair
