#include <sodium.h>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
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
