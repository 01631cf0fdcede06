// One browser connection: the request handler and the frame loop around it.
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/net/net.h"
#include "config/settings.h"

namespace hv::agentd::nativepair {
namespace {

constexpr std::string_view kOriginScheme = "chrome-extension://";

bool OriginMatches(std::string_view origin, std::string_view extensionId) {
  // The extra 1 is the closing slash. The length is compared first, which keeps both substr calls
  // in range and back() off an empty view.
  return origin.size() == kOriginScheme.size() + extensionId.size() + 1 &&
         origin.substr(0, kOriginScheme.size()) == kOriginScheme &&
         origin.substr(kOriginScheme.size(), extensionId.size()) == extensionId &&
         origin.back() == '/';
}

bool IsEnrollSecret(std::string_view s) {
  // Compiled once, at the first call. The prefix is read as pattern text, so a character with a
  // special meaning in a regular expression would act as one here.
  static const RE2 re(std::string("^") + settings::kEnrollSecretPrefix + "[A-Za-z0-9_-]{43}$");
  return RE2::FullMatch(s, re);
}

int64_t UnixMs(const rt::Clock* clock) {
  rt::WallTime now = clock != nullptr ? clock->Now() : rt::RealClock().Now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Result<Answer> HandlePrepare(const HandleRequest& req, const Request& msg) {
  // The cast asks whether this backend also offers Prepare; null means it does not.
  auto* preparer = dynamic_cast<Preparer*>(req.backend);
  if (preparer == nullptr || msg.proof || !ValidID(msg.profileId) ||
      !ValidKey(msg.profilePublicKey) || !DecodeFixed(msg.profileNonce, 32)) {
    return ErrRefused;
  }
  auto st = preparer->Prepare(msg.profileId, msg.profilePublicKey, msg.profileNonce);
  // Being active and well signed is not enough: the state must also repeat the id, key and nonce
  // just sent, or an answer made for another request would pass.
  if (!st || !st->active || !Valid(st->transcript, req.extensionId, req.nowMs) ||
      st->transcript.profileId != msg.profileId ||
      st->transcript.profilePublicKey != msg.profilePublicKey ||
      st->transcript.profileNonce != msg.profileNonce ||
      !Verify(kRoleDesktop, st->desktopSignature, st->transcript)) {
    return ErrRefused;
  }
  return Answer(std::move(*st));
}

Result<Answer> HandlePair(const HandleRequest& req, const Request& msg, const PairingState& first) {
  if (!msg.proof) return ErrRefused;
  const Proof& proof = *msg.proof;
  const std::string canonical = Canonical(first.transcript);
  // Comparing canonical texts compares the transcripts as they are signed. The desktop signature
  // needs no second check, since it must equal the one Handle has already verified; the profile's
  // is new here.
  if (Canonical(proof.transcript) != canonical || proof.desktopSignature != first.desktopSignature ||
      !Verify(kRoleProfile, proof.profileSignature, proof.transcript)) {
    return ErrRefused;
  }
  auto permit = req.backend->Enroll(proof);
  if (!permit) return ErrRefused;
  // The desktop side may have moved on while it enrolled.
  auto again = req.backend->State();
  if (!again || !again->active || Canonical(again->transcript) != canonical) return ErrRefused;
  // The expiry itself is already too late: with expiresAt 5000, a clock at 4999 passes and one at
  // 5000 is refused.
  if (!(UnixMs(req.clock) < first.transcript.expiresAt)) return ErrRefused;
  if (permit->kind != "enrollment_permit" || permit->version != 1 ||
      Canonical(permit->transcript) != canonical || !IsEnrollSecret(permit->enrollSecret)) {
    return ErrRefused;
  }
  return Answer(std::move(*permit));
}

}  // namespace

Result<Answer> Handle(const HandleRequest& req, const Request& msg) {
  if (req.backend == nullptr || !OriginMatches(req.origin, req.extensionId) || msg.version != 1 ||
      msg.host != kHostName) {
    return ErrRefused;
  }
  if (msg.kind == "prepare") return HandlePrepare(req, msg);

  // Past this point the message is not a prepare, the one kind that may carry a nonce.
  if (!msg.profileNonce.empty()) return ErrRefused;
  auto st = req.backend->State();
  if (!st || !st->active) return ErrRefused;
  // A stop is judged at the transcript's own issue time, so a pairing can
  // be stopped after its transcript has expired.
  int64_t at = msg.kind == "stop" ? st->transcript.issuedAt : req.nowMs;
  // Every kind below relies on this check: the published state is valid, belongs to the profile
  // that asks and is signed by the desktop. HandlePair takes it over as `first`.
  if (!Valid(st->transcript, req.extensionId, at) || st->transcript.profileId != msg.profileId ||
      st->transcript.profilePublicKey != msg.profilePublicKey ||
      !Verify(kRoleDesktop, st->desktopSignature, st->transcript)) {
    return ErrRefused;
  }

  // This must stay above the proof check, because pair is the one kind here that brings a proof.
  if (msg.kind == "pair") return HandlePair(req, msg, *st);
  if (msg.proof) return ErrRefused;
  if (msg.kind == "stop") {
    auto* stopper = dynamic_cast<Stopper*>(req.backend);
    if (stopper == nullptr || !stopper->Stop(msg.profileId, msg.profilePublicKey)) return ErrRefused;
    return Answer(StopAnswer{});
  }
  if (msg.kind == "hello") {
    Challenge c;
    c.transcript = st->transcript;
    c.desktopSignature = st->desktopSignature;
    return Answer(std::move(c));
  }
  if (msg.kind == "connected") {
    auto* reporter = dynamic_cast<ConnectionReporter*>(req.backend);
    if (reporter == nullptr) return ErrRefused;
    Connection conn = HV_TRY(reporter->Connected(msg.profileId, msg.profilePublicKey));
    return Answer(std::move(conn));
  }
  return ErrRefused;
}

Status Serve(Reader& in, Writer& out, const ServeOptions& opts) {
  if (!OriginMatches(opts.origin, opts.extensionId)) return ErrRefused;
  bool paired = false;
  for (;;) {
    auto frame = ReadFrame(in);
    if (!frame) {
      if (IsExactly(frame.error(), net::ErrEOF)) return Ok();
      return frame.error();
    }
    Request msg;
    HV_TRY(Strict(*frame, msg));
    if (msg.kind == "pair") {
      // A refused pair ends the connection through HV_TRY below, so this line meets a second pair
      // that follows a successful one.
      if (paired) return ErrRefused;
      paired = true;
    }
    // The time is read after the frame has arrived, since ReadFrame may have waited long and an
    // earlier reading would make an expired transcript look current.
    HandleRequest req{opts.origin, opts.extensionId, opts.backend, UnixMs(opts.clock), opts.clock};
    Answer answer = HV_TRY(Handle(req, msg));
    HV_TRY(WriteFrameBytes(out, MarshalAnswer(answer)));
    // The answer is written first, because the callback may end the connection.
    if (msg.kind == "stop" && opts.afterStop) opts.afterStop();
  }
}

}  // namespace hv::agentd::nativepair
