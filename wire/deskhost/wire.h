// The wire form of the desktop host IPC, shared by the machine agent's
// client and the daemon's server: one JSON `Message` a line, the hello of
// the version-2 handshake, the error record of every IPC failure, and the
// two HMAC-SHA256 proofs of the handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error/error.h"
#include "base/json/record.h"

namespace hv::wire::deskhost {

// The protocol version both sides speak.
inline constexpr int64_t kProtocolVersion = 2;
// A line, its newline included, fits in this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

// The server's first line on every connection.
struct Hello {
  int64_t v = 0;      // the protocol version
  std::string nonce;  // 32 lower-case hex characters, new per connection

  static constexpr auto JsonFields() {
    return json::Fields(json::F("v", &Hello::v), json::F("nonce", &Hello::nonce));
  }
};

// Every IPC failure: a refused handshake or a failed reply. As an error
// value (AsError) it reads "<code>: <message>" and carries itself as the
// payload, so callers find it with hv::As<IPCError>(err).
struct IPCError {
  std::string code;     // a lower-case word with underscores
  std::string message;

  hv::Error AsError() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("code", &IPCError::code), json::F("message", &IPCError::message));
  }
};

// One line on the wire, in either direction. Every key is left out when
// its value is empty.
struct Message {
  std::optional<Hello> hello;    // the server's first line
  std::string auth;              // client handshake: Mac of the nonce
  std::string cnonce;            // client handshake: the client's nonce
  bool ok = false;               // server's handshake answer
  std::string proof;             // server's handshake answer: HostProof
  uint64_t id = 0;               // a request and its reply; never 0
  std::string method;            // a request
  json::Raw params;              // a request
  json::Raw result;              // a successful reply
  std::optional<IPCError> error; // a failed reply or a refused handshake
  std::string event;             // an event line
  json::Raw data;                // an event line

  static constexpr auto JsonFields() {
    using M = Message;
    return json::Fields(
        json::F("hello", &M::hello, json::kOmitEmpty), json::F("auth", &M::auth, json::kOmitEmpty),
        json::F("cnonce", &M::cnonce, json::kOmitEmpty), json::F("ok", &M::ok, json::kOmitEmpty),
        json::F("proof", &M::proof, json::kOmitEmpty), json::F("id", &M::id, json::kOmitEmpty),
        json::F("method", &M::method, json::kOmitEmpty), json::F("params", &M::params, json::kOmitEmpty),
        json::F("result", &M::result, json::kOmitEmpty), json::F("error", &M::error, json::kOmitEmpty),
        json::F("event", &M::event, json::kOmitEmpty), json::F("data", &M::data, json::kOmitEmpty));
  }
};

// The line for `m`: its JSON and a newline.
std::string EncodeLine(const Message& m);
// A line (without its newline) read leniently: unknown keys ignored, keys
// matched without regard to case.
Result<Message> DecodeLine(std::string_view line);

// The client's proof: lower-case hex of HMAC-SHA256 keyed with `token`
// over the client label and `nonce`.
std::string Mac(std::string_view token, std::string_view nonce);
// The server's proof: lower-case hex of HMAC-SHA256 keyed with `token` over
// the host label, `nonce`, a newline and `cnonce`.
std::string HostProof(std::string_view token, std::string_view nonce, std::string_view cnonce);
// 16 bytes from the secure random source as 32 lower-case hex characters.
Result<std::string> newCNonce();  // NOLINT(readability-identifier-naming)

}  // namespace hv::wire::deskhost
