// Feeds arbitrary bytes to what the browser pairing host reads: the
// browser's native-messaging frames (through Serve: frame reader, strict
// JSON, the request checks) and the pairing state file the desktop
// application writes. The input is a two-byte little-endian length, that
// many bytes of state file, then the browser's byte stream. The desktop
// side answers with the state when it decodes. Any failure must be the
// host's own refusal or a stream cut short; a crash, a hang or another
// error is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/nativepair/host.h"
#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "config/settings.h"

namespace {

using namespace hv::agentd::nativepair;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The browser's side of the stream, handed out in pieces of varying size
// so the frame reader meets short reads.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view in) : in_(in) {}
  hv::Result<size_t> Read(char* buf, size_t n) override {
    if (in_.empty() || n == 0) return size_t{0};
    const size_t k = std::min({n, in_.size(), size_t{1} + (in_.size() % 7) * 1000});
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view in_;
};

class Sink final : public Writer {
 public:
  hv::Result<size_t> Write(const char*, size_t n) override { return n; }
};

class StateBackend final : public Backend, public Preparer, public Stopper, public ConnectionReporter {
 public:
  explicit StateBackend(PairingState st) : state_(std::move(st)) {}
  hv::Result<Permit> Enroll(const Proof&) override { return ErrRefused; }
  hv::Result<PairingState> State() override { return state_; }
  hv::Result<PairingState> Prepare(std::string_view, std::string_view, std::string_view) override {
    return state_;
  }
  hv::Status Stop(std::string_view, std::string_view) override { return hv::Ok(); }
  hv::Result<Connection> Connected(std::string_view, std::string_view) override { return Connection{}; }

 private:
  PairingState state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t stateLen = std::min(size - 2, size_t{data[0]} | size_t{data[1]} << 8);
  const std::string_view stateText(reinterpret_cast<const char*>(data) + 2, stateLen);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + stateLen, size - 2 - stateLen);

  PairingState st;
  if (auto got = DecodeState(stateText); got) {
    st = std::move(*got);
  } else {
    Require(hv::IsExactly(got.error(), ErrRefused));
  }

  StateBackend backend(std::move(st));
  BytesReader in(stream);
  Sink out;
  const std::string origin = std::string("chrome-extension://") + hv::settings::kBrowserExtensionID + "/";
  ServeOptions opts;
  opts.origin = origin;
  opts.extensionId = hv::settings::kBrowserExtensionID;
  opts.backend = &backend;
  if (auto served = Serve(in, out, opts); !served) {
    Require(hv::IsExactly(served.error(), ErrRefused) || hv::IsExactly(served.error(), ErrShortRead));
  }
  return 0;
}
