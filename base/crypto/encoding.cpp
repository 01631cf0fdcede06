#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
#include "base/crypto/libcrypto.h"
#include "base/fmt/fmt.h"

namespace hv::crypto {

using detail::Bytes;

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as Go's %#U shows it: "U+0067 'g'", or "U+0001" when the
// character does not print.
std::string RuneText(unsigned char c) {
  std::string text = Sprintf("U+%04X", static_cast<unsigned>(c));
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    std::string ch;
    if (c < 0x80) {
      ch.push_back(static_cast<char>(c));
    } else {
      ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
      ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
    text += " '" + ch + "'";
  }
  return text;
}

int SodiumVariant(Base64 encoding) {
  switch (encoding) {
    case Base64::Std: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::RawStd: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::URL: return sodium_base64_VARIANT_URLSAFE;
    case Base64::RawURL: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// The fast forms' tables: the alphabet of each form, and for each byte its
// value in that alphabet or kNotBase64.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotBase64 = 0xff;

struct DecodeTable {
  uint8_t value[256];
};

constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (uint8_t& v : t.value) v = kNotBase64;
  for (uint8_t i = 0; i < 64; i++) t.value[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStdValues = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kURLValues = MakeDecodeTable(kURLAlphabet);

bool IsURL(Base64 encoding) { return encoding == Base64::URL || encoding == Base64::RawURL; }
bool IsPadded(Base64 encoding) { return encoding == Base64::Std || encoding == Base64::URL; }

// Decodes `text` by table look-ups into `out`, or says false for anything
// the strict decoder might refuse; it then decides, and names the byte.
bool DecodeFast(std::string_view text, Base64 encoding, std::string& out) {
  const uint8_t* values = (IsURL(encoding) ? kURLValues : kStdValues).value;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t tail = n % 4;  // characters of the last, short group
  if (IsPadded(encoding)) {
    if (tail != 0) return false;
    if (n > 0 && in[n - 1] == '=') {
      tail = in[n - 2] == '=' ? 2 : 3;
      n -= 4 - tail;
    }
  }
  if (tail == 1) return false;
  const size_t groups = (n - tail) / 4;
  out.resize(groups * 3 + (tail == 0 ? 0 : tail - 1));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  uint8_t bad = 0;  // the high bit collects kNotBase64
  for (size_t g = 0; g < groups; g++, in += 4, o += 3) {
    const uint8_t a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
    bad |= a | b | c | d;
    const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (tail > 0) {
    const uint8_t a = values[in[0]], b = values[in[1]], c = tail == 3 ? values[in[2]] : 0;
    bad |= a | b | c;
    const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6;
    // The bits past the last whole byte must be zero.
    if ((v & (tail == 2 ? 0xffffu : 0xffu)) != 0) return false;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (tail == 3) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return (bad & 0x80) == 0;
}

Error Base64Error(size_t offset) {
  return WithSentinel(Sprintf("illegal base64 data at input byte %d", offset), ErrInvalidBase64);
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  for (unsigned char c : text) {
    if (HexValue(c) < 0) {
      return WithSentinel("encoding/hex: invalid byte: " + RuneText(c), ErrInvalidHex);
    }
  }
  if (text.size() % 2 != 0) {
    return WithSentinel("encoding/hex: odd length hex string", ErrInvalidHex);
  }
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64 encoding) {
  int variant = SodiumVariant(encoding);
  size_t len = sodium_base64_encoded_len(data.size(), variant);  // counts the NUL
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, Bytes(data), data.size(), variant);
  out.resize(len - 1);
  return out;
}

void Base64AppendFast(std::string& out, std::string_view data) {
  auto lib = detail::LoadLibCrypto();
  if (!lib) {
    out += Base64EncodeFast(data);
    return;
  }
  // The encoder takes an int length; whole groups of three per slice keep
  // the padding at the very end.
  constexpr size_t kSlice = size_t{3} << 28;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kSlice);
    const size_t at = out.size(), len = (n + 2) / 3 * 4;
    out.resize(at + len + 1);  // the encoder ends with a NUL
    (*lib)->EVP_EncodeBlock(Bytes(out) + at, reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(n));
    out.resize(at + len);
    data.remove_prefix(n);
  }
}

std::string Base64EncodeFast(std::string_view data, Base64 encoding) {
  const char* alphabet = IsURL(encoding) ? kURLAlphabet : kStdAlphabet;
  const size_t groups = data.size() / 3, tail = data.size() % 3;
  std::string out(groups * 4 + (tail == 0 ? 0 : IsPadded(encoding) ? 4 : tail + 1), '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  for (size_t g = 0; g < groups; g++, in += 3, o += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (tail > 0) {
    const uint32_t v = uint32_t{in[0]} << 16 | (tail == 2 ? uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (tail == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64DecodeFast(std::string_view text, Base64 encoding) {
  std::string out;
  if (DecodeFast(text, encoding, out)) return out;
  return Base64Decode(text, encoding);
}

Result<std::string> Base64Decode(std::string_view text, Base64 encoding) {
  detail::EnsureSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t outLen = 0;
  const char* end = nullptr;
  // No characters are ignored, and the end pointer lets us name the byte
  // where decoding stopped; anything left unread is an error too.
  int rc = sodium_base642bin(Bytes(out), out.size(), text.data(), text.size(), nullptr, &outLen,
                             &end, SodiumVariant(encoding));
  size_t stop = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
  if (rc != 0 || stop != text.size()) {
    // A failure at the very end (bad padding or non-zero spare bits) names
    // the last byte read.
    return Base64Error(rc != 0 && stop > 0 && stop == text.size() ? stop - 1 : stop);
  }
  out.resize(outLen);
  return out;
}

}  // namespace hv::crypto
