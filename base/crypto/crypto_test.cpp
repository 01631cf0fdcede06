#include "base/crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/fmt/fmt.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace hv::crypto {
namespace {

std::string Unhex(std::string_view s) {
  auto r = HexDecode(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or("");
}

TEST(Ed25519, KnownVectorFromSeed) {
  // RFC 8032, section 7.1, test 1 (empty message).
  std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string wantSig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");

  auto kp = Ed25519FromSeed(seed);
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(kp->publicKey, pub);
  EXPECT_EQ(kp->privateKey, seed + pub);

  auto key = Ed25519LoadPrivateKey(kp->privateKey);
  ASSERT_TRUE(key.has_value());
  std::string sig = Ed25519Sign(*key, "");
  EXPECT_EQ(sig, wantSig);
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  EXPECT_TRUE(Ed25519ValidPoint(pub));
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  Ed25519KeyPair kp = Ed25519Generate();
  Ed25519KeyPair other = Ed25519Generate();
  ASSERT_NE(kp.publicKey, other.publicKey);
  std::string msg = std::string("payload\0with nul", 16);
  std::string sig = Ed25519Sign(Ed25519LoadPrivateKey(kp.privateKey).value(), msg);
  ASSERT_TRUE(Ed25519Verify(kp.publicKey, msg, sig));

  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, msg, flipped));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, msg + "x", sig));
  EXPECT_FALSE(Ed25519Verify(other.publicKey, msg, sig));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(kp.publicKey.substr(1), msg, sig));
}

TEST(Ed25519, BadKeys) {
  EXPECT_TRUE(Is(Ed25519FromSeed("short").error(), ErrBadKeySize));
  EXPECT_TRUE(Is(Ed25519LoadPrivateKey(std::string(32, 'k')).error(), ErrBadKeySize));
  EXPECT_TRUE(Is(Ed25519LoadPrivateKey(std::string(65, 'k')).error(), ErrBadKeySize));

  // A private key whose public half is not its seed's own is refused when
  // it is loaded, so it never signs.
  Ed25519KeyPair kp = Ed25519Generate();
  Ed25519KeyPair other = Ed25519Generate();
  std::string mixed = kp.privateKey.substr(0, 32) + other.publicKey;
  EXPECT_TRUE(Is(Ed25519LoadPrivateKey(mixed).error(), ErrBadPrivateKey));
  std::string flipped = kp.privateKey;
  flipped[63] ^= 0x40;
  EXPECT_TRUE(Is(Ed25519LoadPrivateKey(flipped).error(), ErrBadPrivateKey));
  EXPECT_TRUE(Ed25519LoadPrivateKey(kp.privateKey).has_value());
}

TEST(Ed25519, ValidPoint) {
  std::string identity(32, '\0');
  identity[0] = 1;  // the neutral point: small order
  std::string nonCanonical(32, '\xff');
  nonCanonical[31] = 0x7f;  // y >= p
  struct Case {
    const char* name;
    std::string key;
    bool want;
  } cases[] = {
      {"generated", Ed25519Generate().publicKey, true},
      {"all zero (order 4)", std::string(32, '\0'), false},
      {"identity", identity, false},
      {"y not reduced", nonCanonical, false},
      {"wrong size", std::string(31, '\x11'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ed25519ValidPoint(c.key), c.want) << c.name;
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha256(c.in)), c.want) << c.in;

  // One million 'a', fed in uneven slices, by either road.
  for (auto input : {Sha256Hash::Input::Short, Sha256Hash::Input::Long}) {
    Sha256Hash h(input);
    std::string chunk(997, 'a');
    size_t left = 1000000;
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      h.Update(std::string_view(chunk).substr(0, n));
      left -= n;
    }
    EXPECT_EQ(HexEncode(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(HexEncode(Sha256Hash(input).Update("abc").Final()), cases[1].want);
  }
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << c.data;
    HmacSha256Hash h(c.key);
    h.Update(c.data.substr(0, 3)).Update(c.data.substr(3));
    EXPECT_EQ(HexEncode(h.Final()), c.want) << c.data;
  }
}

// libcrypto is loaded by whichever seal or open comes first; threads racing
// to be first all get a working cipher (run under the thread sanitizer).
// Declared first of its kind so that it is the process's first use.
TEST(AesGcm, FirstUseFromManyThreads) {
  const std::string key(kAesKeySize, 'k');
  const std::string nonce(kGcmNonceSize, 'n');
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::string& out : sealed) {
    threads.emplace_back([&] { out = AesGcmSeal(key, nonce, "plain", "ad").value_or(""); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& s : sealed) {
    ASSERT_EQ(s.size(), 5 + kGcmTagSize);
    EXPECT_EQ(s, sealed[0]);
    EXPECT_EQ(AesGcmOpen(key, nonce, s, "ad").value_or(""), "plain");
  }
}

TEST(AesGcm, KnownVectors) {
  struct Case {
    std::string key, nonce, plain, ad, sealed;
  } cases[] = {
      // The all-zero AES-256 cases of the GCM paper (13 and 14).
      {std::string(32, '\0'), std::string(12, '\0'), "", "",
       Unhex("530f8afbc74536b9a963b4f1c4cb738b")},
      {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       Unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      // Case 16: additional data and a plaintext that is not whole blocks.
      {Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Unhex("cafebabefacedbaddecaf888"),
       Unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
             "2449a6b525b16aedf5aa0de657ba637b39"),
       Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
             "1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const auto& c : cases) {
    auto sealed = AesGcmSeal(c.key, c.nonce, c.plain, c.ad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(HexEncode(*sealed), HexEncode(c.sealed));
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(AesGcm, OpenRefusesEveryMismatch) {
  std::string key = RandomBytes(kAesKeySize);
  std::string nonce = RandomBytes(kGcmNonceSize);
  std::string sealed = AesGcmSeal(key, nonce, "secret token", "label").value();
  ASSERT_EQ(sealed.size(), 12 + kGcmTagSize);

  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string key, nonce, sealed, ad;
  } cases[] = {
      {"key", flip(key, 0), nonce, sealed, "label"},
      {"nonce", key, flip(nonce, 11), sealed, "label"},
      {"ciphertext", key, nonce, flip(sealed, 0), "label"},
      {"tag", key, nonce, flip(sealed, sealed.size() - 1), "label"},
      {"additional data", key, nonce, sealed, "Label"},
      {"missing additional data", key, nonce, sealed, ""},
      {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), "label"},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), "label"},
  };
  for (const auto& c : cases) {
    auto r = AesGcmOpen(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(IsExactly(r.error(), ErrAuthFailed)) << c.name;
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
  EXPECT_EQ(AesGcmOpen(key, nonce, sealed, "label").value(), "secret token");
}

TEST(AesGcm, SizeErrors) {
  EXPECT_EQ(AesGcmSeal(std::string(16, 'k'), std::string(12, 'n'), "p", "").error().Message(),
            "crypto/aes: invalid key size 16");
  EXPECT_FALSE(AesGcmSeal(std::string(32, 'k'), std::string(16, 'n'), "p", "").has_value());
  EXPECT_FALSE(AesGcmOpen(std::string(32, 'k'), "", std::string(32, 'c'), "").has_value());
}

// Long inputs are hashed by libcrypto (after the cipher tests, which want
// the first use), short ones by libsodium; both sides
// of the change-over give the digests the streaming hash gives.
TEST(Sha256, OneShotAgreesWithStreamingAtEveryLength) {
  const std::string data = RandomBytes(9000);
  for (size_t n : {0, 1, 55, 64, 4095, 4096, 4097, 8191, 9000}) {
    const std::string_view in = std::string_view(data).substr(0, n);
    EXPECT_EQ(Sha256(in), Sha256Hash().Update(in).Final()) << n;
  }
  EXPECT_EQ(HexEncode(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Whether this process has libcrypto mapped.
bool LibCryptoMapped() {
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) {
    if (line.find("libcrypto.so") != std::string::npos) return true;
  }
  return false;
}

// A digest of a short input leaves libcrypto unloaded; the first long one
// loads it. Run in a process of its own, which nothing else has made load
// it.
TEST(Sha256DeathTest, LoadsLibCryptoOnlyForALongInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string data(4096, 'a');
        (void)Sha256(std::string_view(data).substr(0, 4095));
        const bool afterShort = LibCryptoMapped();
        (void)Sha256(data);
        const bool afterLong = LibCryptoMapped();
        std::_Exit(!afterShort && afterLong ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Hex, EncodeAndStrictDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001abff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("ABff").value(), "\xab\xff");  // upper case accepted
  EXPECT_EQ(HexDecode("").value(), "");

  struct Case {
    std::string in, message;
  } bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x00", "encoding/hex: invalid byte: U+0078 'x'"},
      {std::string("\x01", 1) + "0", "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrInvalidHex));
  }
}

// The constant-time forms and the fast ones, side by side.
struct Base64Codec {
  const char* name;
  std::string (*encode)(std::string_view, Base64);
  Result<std::string> (*decode)(std::string_view, Base64);
};
const Base64Codec kBase64Codecs[] = {{"constant-time", Base64Encode, Base64Decode},
                                     {"fast", Base64EncodeFast, Base64DecodeFast}};

TEST(Base64, EncodeAllForms) {
  for (const Base64Codec& b : kBase64Codecs) {
    SCOPED_TRACE(b.name);
    std::string data = "\xfb\xff\xbf?";  // uses + / or - _ and needs padding
    EXPECT_EQ(b.encode(data, Base64::Std), "+/+/Pw==");
    EXPECT_EQ(b.encode(data, Base64::RawStd), "+/+/Pw");
    EXPECT_EQ(b.encode(data, Base64::URL), "-_-_Pw==");
    EXPECT_EQ(b.encode(data, Base64::RawURL), "-_-_Pw");
    EXPECT_EQ(b.encode("", Base64::Std), "");
    EXPECT_EQ(b.encode("foobar", Base64::Std), "Zm9vYmFy");
    EXPECT_EQ(b.encode("fooba", Base64::Std), "Zm9vYmE=");

    for (auto enc : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
      for (size_t n = 0; n < 7; n++) {
        std::string in = RandomBytes(n);
        EXPECT_EQ(b.decode(b.encode(in, enc), enc).value(), in);
      }
    }
  }
}

TEST(Base64, StrictDecode) {
  struct Case {
    Base64 enc;
    std::string in;
    bool ok;
    std::string want;  // decoded bytes when ok
  } cases[] = {
      {Base64::Std, "", true, ""},
      {Base64::Std, "Zm9vYmE=", true, "fooba"},
      {Base64::Std, "Zm9vYg==", true, "foob"},
      {Base64::Std, "+/+/Pw==", true, "\xfb\xff\xbf?"},
      {Base64::Std, "Zm9vYmE", false, ""},      // padding missing
      {Base64::Std, "Zm9vYg=", false, ""},      // padding short
      {Base64::Std, "Zm9vYg===", false, ""},    // padding long
      {Base64::Std, "Zm9vYmFy=", false, ""},    // padding after a full group
      {Base64::Std, "Zm9vYmF=", false, ""},     // spare bits not zero
      {Base64::Std, "Zm9vYh==", false, ""},     // spare bits not zero
      {Base64::Std, "-_-_Pw==", false, ""},     // the other alphabet
      {Base64::Std, "Zm9v\nYmFy", false, ""},   // line break
      {Base64::Std, "Zm9v YmFy", false, ""},    // space
      {Base64::Std, "Zm9vYmFy\n", false, ""},   // trailing newline
      {Base64::Std, "Z", false, ""},            // impossible length
      {Base64::Std, "=", false, ""},
      {Base64::RawStd, "Zm9vYmE", true, "fooba"},
      {Base64::RawStd, "Zm9vYmE=", false, ""},  // padding in the raw form
      {Base64::RawStd, "Zm9vYmF", false, ""},   // spare bits not zero
      {Base64::RawStd, "Zm9vY", false, ""},     // impossible length
      {Base64::URL, "-_-_Pw==", true, "\xfb\xff\xbf?"},
      {Base64::URL, "+/+/Pw==", false, ""},
      {Base64::URL, "-_-_Pw", false, ""},
      {Base64::RawURL, "-_-_Pw", true, "\xfb\xff\xbf?"},
      {Base64::RawURL, "-_-_Pw==", false, ""},
      {Base64::RawURL, "+/+/Pw", false, ""},
      {Base64::RawURL, "-_-_Px", false, ""},    // spare bits not zero
      {Base64::RawURL, std::string("AA\0A", 4), false, ""},
  };
  for (const Base64Codec& b : kBase64Codecs) {
    SCOPED_TRACE(b.name);
    for (const auto& c : cases) {
      auto r = b.decode(c.in, c.enc);
      EXPECT_EQ(r.has_value(), c.ok) << c.in << " form " << static_cast<int>(c.enc);
      if (r.has_value()) {
        EXPECT_EQ(*r, c.want) << c.in;
      } else {
        EXPECT_TRUE(Is(r.error(), ErrInvalidBase64)) << c.in;
      }
    }
    EXPECT_EQ(b.decode("Zm9v*mFy", Base64::Std).error().Message(), "illegal base64 data at input byte 4");
  }
}

constexpr Base64 kBase64Forms[] = {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL};

// The same answer, value or error text.
void ExpectSameDecode(const Result<std::string>& fast, const Result<std::string>& strict, std::string_view in,
                      Base64 enc) {
  ASSERT_EQ(fast.has_value(), strict.has_value()) << gofmt::Quote(in) << " form " << static_cast<int>(enc);
  if (strict) {
    EXPECT_EQ(*fast, *strict) << gofmt::Quote(in);
  } else {
    EXPECT_EQ(fast.error().Message(), strict.error().Message()) << gofmt::Quote(in);
  }
}

// The fast forms answer as the constant-time ones do: every length of
// random data encodes alike; and every text of up to four characters over
// those that matter (values whose spare bits are zero or not, padding,
// both alphabets' extra characters, a space), alone and after a group,
// and every valid text with one character changed, decode alike, errors
// included.
TEST(Base64, FastFormsAgreeWithConstantTime) {
  const std::string chars = "BQ=+-_ ";
  std::vector<std::string> shortTexts = {""};
  for (size_t len = 1, from = 0; len <= 4; len++) {
    const size_t to = shortTexts.size();
    for (size_t i = from; i < to; i++) {
      for (char c : chars) shortTexts.push_back(shortTexts[i] + c);
    }
    from = to;
  }
  for (Base64 enc : kBase64Forms) {
    for (size_t n = 0; n < 100; n++) {
      const std::string in = RandomBytes(n);
      ASSERT_EQ(Base64EncodeFast(in, enc), Base64Encode(in, enc)) << n;
      if (enc != Base64::Std) continue;
      std::string appended = "x";
      Base64AppendFast(appended, in);
      ASSERT_EQ(appended, "x" + Base64Encode(in)) << n;
    }
    std::vector<std::string> texts = shortTexts;
    for (const std::string& t : shortTexts) texts.push_back("QUJD" + t);
    for (size_t n = 0; n < 16; n++) {
      const std::string valid = Base64Encode(RandomBytes(n), enc);
      for (size_t at = 0; at < valid.size(); at++) {
        for (char c : chars) texts.push_back(valid.substr(0, at) + c + valid.substr(at + 1));
      }
    }
    for (const std::string& t : texts)
      ExpectSameDecode(Base64DecodeFast(t, enc), Base64Decode(t, enc), t, enc);
  }
}

TEST(Random, SizesAndUniqueness) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::string hex = RandomHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(Random, UUIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); j++) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[j]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace hv::crypto
