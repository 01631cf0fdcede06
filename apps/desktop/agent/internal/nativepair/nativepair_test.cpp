/*
 * Drives the pairing code from the outside, with byte streams, a desktop side and a clock that all
 * live in memory. The tests climb in layers: length-prefixed frames, strict JSON, checks on keys
 * and transcripts, then Handle for one request and Serve for a whole connection. One signed
 * vector, read from a JSON file, supplies the transcript and signatures behind nearly all the
 * valid input. Most tables start from input that passes and change one thing per row, so a wrong
 * result points at one rule. Time is pinned to 1000 ms after the vector's issue time, which keeps
 * the real clock out of the results.
 */
#include "apps/desktop/agent/internal/nativepair/nativepair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/crypto/crypto.h"
#include "base/net/net.h"
#include "config/settings.h"

namespace hv::agentd::nativepair {
namespace {

using namespace std::chrono_literals;

// ---- in-memory streams ------------------------------------------------------

class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    reads_++;
    // At the end of the data k is 0, and a successful read of 0 bytes is how this reader signals
    // end of input. It never returns an error itself, so any error a test sees was produced by the
    // code under test.
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // The position moves only by bytes handed out, so a test can tell how far the code under test
  // went into the input, for example that it stopped after the 4 length bytes.
  size_t Consumed() const { return pos_; }
  int Reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// Takes at most 3 bytes a call, to exercise the write loop.
class BytesWriter : public Writer {
 public:
  Result<size_t> Write(const char* buf, size_t n) override {
    // Taking fewer bytes than offered is a success, not an error, so the caller has to come back
    // with the rest. A 20-byte frame needs at least 7 calls.
    size_t k = std::min<size_t>(n, 3);
    out.append(buf, k);
    return k;
  }
  std::string out;
};

std::string Frame(std::string_view body) {
  std::string f;
  auto n = static_cast<uint32_t>(body.size());
  // The length goes out as four bytes, lowest first: a body of 5 bytes gives 05 00 00 00, and one
  // of 16385 (0x4001) gives 01 40 00 00. It is built by hand rather than with WriteFrame, so
  // reader and writer are each checked against an independent encoding.
  for (int i = 0; i < 4; i++) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  f.append(body);
  return f;
}

// ---- the shared vector -------------------------------------------------------

struct Vector {
  std::string desktopSeed, profileSeed, canonical, desktopSignature, profileSignature;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("desktopSeed", &Vector::desktopSeed),
                           json::F("profileSeed", &Vector::profileSeed),
                           json::F("canonical", &Vector::canonical),
                           json::F("desktopSignature", &Vector::desktopSignature),
                           json::F("profileSignature", &Vector::profileSignature));
  }
};

const Vector& TheVector() {
  // The static is initialised on the first call, so the file is read and decoded once per test
  // process and later callers share the same constant record.
  static const Vector v = [] {
    std::ifstream in(std::string(HV_VECTORS_DIR) + "/browser-pairing.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto d = json::Decode<Vector>(ss.str(), json::Strict());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a Vector. A missing or malformed file is reported here, and the empty record then
    // makes the dependent tests fail too.
    EXPECT_TRUE(d.has_value());
    return d.value_or(Vector{});
  }();
  return v;
}

std::string B64(std::string_view bytes) { return crypto::Base64Encode(bytes, crypto::Base64::RawURL); }

// Rebuilds a key pair from the vector's seed text, so that tests can sign transcripts they have
// edited. Both value() calls assume a well-formed seed.
crypto::Ed25519KeyPair KeyFromSeed(std::string_view seedText) {
  auto seed = crypto::Base64Decode(seedText, crypto::Base64::RawURL);
  return crypto::Ed25519FromSeed(seed.value()).value();
}

const int64_t kIssued = 1767225600000;  // the vector's issuedAt
const std::string kExt = settings::kBrowserExtensionID;
// The slash at the end is part of the origin. Serve compares the whole text, and a later test
// shows that leaving the slash out or doubling it is refused.
const std::string kOrigin = "chrome-extension://" + kExt + "/";

// The vector's transcript as a record.
Transcript VectorTranscript() {
  Transcript t;
  // Decoding is strict, so this also checks that the vector's canonical text has exactly the
  // fields of Transcript. Each caller gets its own copy and may edit it freely.
  EXPECT_TRUE(json::DecodeInto(TheVector().canonical, t, json::Strict()).has_value());
  return t;
}

// The signed message is the prefix, the role, a line feed and the canonical transcript. Because
// the role is inside the signed bytes, a signature made for one role does not verify for the
// other, even over the same transcript.
std::string SignAs(std::string_view role, const crypto::Ed25519KeyPair& key, const Transcript& t) {
  std::string msg = settings::kBrowserPairingPrefix;
  msg.append(role);
  msg += '\n';
  msg += Canonical(t);
  return B64(crypto::Ed25519Sign(crypto::Ed25519LoadPrivateKey(key.privateKey).value(), msg));
}

// ---- frames ------------------------------------------------------------------

TEST(Frames, LengthIsCheckedBeforeTheBodyIsRead) {
  // Zero, 16385 and the largest 32-bit value are all refused from the length alone. The last one
  // matters because adding 4 to it in 32 bits would wrap round to 3.
  for (uint32_t n : {0u, 16385u, 0xffffffffu}) {
    std::string data;
    for (int i = 0; i < 4; i++) data.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    // A hundred bytes stand ready behind the length, so a reader that went on to the body would
    // move past 4 and fail the Consumed check below.
    data.append(100, 'x');
    BytesReader r(data);
    auto got = ReadFrame(r);
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_TRUE(IsExactly(got.error(), ErrRefused)) << n;
    EXPECT_EQ(r.Consumed(), 4u) << n;
  }
}

// Input that ends before the first length byte is an ordinary end and gives net::ErrEOF. Ending
// anywhere later, in the length or in the body, is ErrShortRead. The explicit sizes 2 and 6 are
// needed because a string built from a plain literal would stop at its first zero byte.
TEST(Frames, EndsOfInput) {
  struct Case {
    std::string name, data;
    const Sentinel* want;
  } cases[] = {
      {"nothing", "", &net::ErrEOF},
      {"inside the length", std::string("\x05\x00", 2), &ErrShortRead},
      {"inside the body", std::string("\x05\x00\x00\x00{}", 6), &ErrShortRead},
      {"bad UTF-8", Frame("\"\xff\""), &ErrRefused},
  };
  for (const auto& c : cases) {
    BytesReader r(c.data);
    auto got = ReadFrame(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsExactly(got.error(), *c.want)) << c.name << ": " << got.error().Message();
  }
}

TEST(Frames, RoundTripAndEndAtABoundary) {
  // Both frames sit in one buffer and the reader hands out as much as it is asked for. The second
  // frame therefore survives only if the first ReadFrame asks for no more than its own 4 bytes and
  // body.
  BytesReader r(Frame("{\"a\":1}") + Frame("[16384]"));
  EXPECT_EQ(ReadFrame(r).value(), "{\"a\":1}");
  EXPECT_EQ(ReadFrame(r).value(), "[16384]");
  auto end = ReadFrame(r);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsExactly(end.error(), net::ErrEOF));
}

TEST(Frames, WriterKeepsHTMLCharactersAndLimitsTheSize) {
  BytesWriter w;
  ASSERT_TRUE(WriteFrame(w, StopAnswer{}).has_value());
  EXPECT_EQ(w.out, Frame("{\"stopped\":true}"));

  Transcript t;
  t.serverOrigin = "https://a<b>&c";
  EXPECT_NE(Marshal(t).find("https://a<b>&c"), std::string::npos);

  BytesWriter big;
  // One byte over the limit. The size must be checked before the length goes out, since a peer
  // that had received a length would wait for a body; hence the check that nothing at all was
  // written.
  std::string body(kMaxFrame + 1, ' ');
  EXPECT_TRUE(IsExactly(WriteFrameBytes(big, body).error(), ErrRefused));
  EXPECT_TRUE(big.out.empty());
  body.resize(kMaxFrame);
  EXPECT_TRUE(WriteFrameBytes(big, body).has_value());
  EXPECT_EQ(big.out.size(), 4 + kMaxFrame);
}

TEST(Frames, AWriterThatTakesNothingIsAShortWrite) {
  struct Stuck : Writer {
    // A write that succeeds with 0 bytes makes no progress. The write loop has to turn that into
    // an error, or it would ask again forever.
    Result<size_t> Write(const char*, size_t) override { return size_t{0}; }
  } w;
  EXPECT_TRUE(IsExactly(WriteFrameBytes(w, "{}").error(), ErrShortWrite));
}

// ---- strict JSON -------------------------------------------------------------

struct Small {
  // A record with one field of each sort the table needs: an integer, a required text, a text that
  // may be left out, and a list of free values in which nesting can be built.
  int64_t n = 0;
  std::string s;
  std::string opt;
  std::vector<json::Value> list;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("n", &Small::n), json::F("s", &Small::s),
                           json::F("opt", &Small::opt, json::kOmitEmpty),
                           json::F("list", &Small::list));
  }
};

std::string Nested(int depth) {
  // `depth` arrays around a 1.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// Taking the outer object as level 0, the list is at level 1, so the 1 inside Nested(6) sits at
// level 8 and passes, while inside Nested(7) it sits at 9 and fails. An omit-when-empty field may
// be absent but not present and empty, so a record has one accepted spelling. The last row shows
// that Strict bounds the length itself, without relying on ReadFrame.
TEST(Strict, Table) {
  struct Case {
    std::string name, in;
    bool ok;
  } cases[] = {
      {"plain", R"({"n":1,"s":"x","list":[]})", true},
      {"white space around", " \n{\"n\":1,\"s\":\"x\",\"list\":[]}\t ", true},
      {"omit-when-empty present", R"({"n":1,"s":"x","opt":"y","list":[]})", true},
      {"depth 8 in the list", R"({"n":1,"s":"x","list":[)" + Nested(6) + "]}", true},
      {"depth 9 in the list", R"({"n":1,"s":"x","list":[)" + Nested(7) + "]}", false},
      {"empty container at depth 8", R"({"n":1,"s":"x","list":[[[[[[[[]]]]]]]]})", true},
      {"one key under two escapes", R"({"n":1,"s":"x","\u0073":"y","list":[]})", false},
      {"same key twice", R"({"n":1,"n":1,"s":"x","list":[]})", false},
      {"trailing comma", R"({"n":1,"s":"x","list":[],})", false},
      {"two values", R"({"n":1,"s":"x","list":[]} {})", false},
      {"missing field", R"({"n":1,"list":[]})", false},
      {"key in another case", R"({"N":1,"s":"x","list":[]})", false},
      {"unknown key", R"({"n":1,"s":"x","list":[],"z":0})", false},
      {"fraction for an integer", R"({"n":1.0,"s":"x","list":[]})", false},
      {"exponent for an integer", R"({"n":1e0,"s":"x","list":[]})", false},
      {"number for a text", R"({"n":1,"s":1,"list":[]})", false},
      {"null for a text", R"({"n":1,"s":null,"list":[]})", false},
      {"empty omit-when-empty field", R"({"n":1,"s":"x","opt":"","list":[]})", false},
      {"null omit-when-empty field", R"({"n":1,"s":"x","opt":null,"list":[]})", false},
      {"null", "null", false},
      {"empty", "", false},
      {"bad UTF-8", "{\"n\":1,\"s\":\"\xff\",\"list\":[]}", false},
      {"too long", R"({"n":1,"s":")" + std::string(kMaxFrame, 'a') + R"(","list":[]})", false},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so a field filled by an earlier row cannot hide one that is
    // missing.
    Small out;
    EXPECT_EQ(Strict(c.in, out).has_value(), c.ok) << c.name;
  }
}

// The walk before binding refuses a repeated key on its own, whatever the
// record would make of it afterwards.
TEST(Strict, TheWalkRefusesRepeatedKeys) {
  for (const std::string& text : {std::string(R"({"a":1,"a":1})"), std::string(R"({"a":1,"\u0061":1})"),
                                  std::string(R"({"x":{"b":[],"\u0062":[]}})")}) {
    EXPECT_FALSE(detail::StrictParse(text).has_value()) << text;
  }
  // Keys that differ in case are different keys, and the inner object has a set of its own, so its
  // a does not clash with the outer one.
  EXPECT_TRUE(detail::StrictParse(R"({"a":1,"A":1,"x":{"a":1}})").has_value());
}

TEST(Strict, DecodeFixedTable) {
  std::string bytes32(32, '\x01');
  std::string good = B64(bytes32);  // 43 characters, last one carries 2 unused bits
  std::string flipped = good;
  // The last two bytes, 01 01, fill 16 of the 18 bits in the final three characters. The last
  // character is therefore 0001 plus two unused zero bits, which is E; F sets the lowest unused
  // bit. A lenient decoder would return the same 32 bytes for both texts.
  flipped.back() = 'F';  // same leading bits, unused bits set
  struct Case {
    std::string name, in;
    size_t n;
    bool ok;
  } cases[] = {
      {"canonical", good, 32, true},
      {"padded", good + "=", 32, false},
      {"standard alphabet", B64(std::string(32, '\xfb')).replace(0, 1, "+"), 32, false},
      {"unused bits set", flipped, 32, false},
      {"white space", good.substr(0, 20) + " " + good.substr(20), 32, false},
      {"wrong length", good, 31, false},
      {"signature", B64(std::string(64, '\x02')), 64, true},
      {"empty", "", 32, false},
  };
  // In the standard alphabet row, 0xfb starts with the six bits 111110, value 62, which is '-' in
  // the URL alphabet and '+' in the standard one. Only the alphabet is wrong there, not the bytes.
  // In the wrong length row the text is good but decodes to 32 bytes where 31 are wanted.
  for (const auto& c : cases) {
    auto got = DecodeFixed(c.in, c.n);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->size(), c.n) << c.name;
    }
  }
}

// ---- transcript checks -------------------------------------------------------

TEST(Keys, Table) {
  // Turns raw key bytes into the base64url text that ValidKey takes. Decoding to 32 bytes is not
  // enough to be accepted: points of small order are refused, and so is y = p, a second encoding
  // of y = 0 that a strict decoder must not reduce.
  auto hex = [](std::string_view h) { return B64(crypto::HexDecode(h).value()); };
  struct Case {
    std::string name, key;
    bool ok;
  } cases[] = {
      {"RFC 8032 test 1", hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), true},
      {"identity", hex("0100000000000000000000000000000000000000000000000000000000000000"), false},
      {"order 8", hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), false},
      {"order 4", hex("0000000000000000000000000000000000000000000000000000000000000000"), false},
      {"non-canonical y = p", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"not base64url", "!!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidKey(c.key), c.ok) << c.name;
}

TEST(Transcript, TheSharedVector) {
  const Vector& v = TheVector();
  Transcript t = VectorTranscript();
  // Decoding and encoding again must give the same bytes, because the signatures cover the text
  // and not the fields.
  EXPECT_EQ(Canonical(t), v.canonical);
  EXPECT_TRUE(Valid(t, kExt, kIssued + 1000));
  EXPECT_TRUE(Verify(kRoleDesktop, v.desktopSignature, t));
  EXPECT_TRUE(Verify(kRoleProfile, v.profileSignature, t));
  EXPECT_FALSE(Verify(kRoleDesktop, v.profileSignature, t));
  // Ed25519 signing is deterministic, so a signature made here from the seed can be compared as
  // text with the stored one. This also ties down the prefix, role and line feed layout that
  // SignAs uses.
  EXPECT_EQ(SignAs(kRoleDesktop, KeyFromSeed(v.desktopSeed), t), v.desktopSignature);
  // One changed field breaks both signatures.
  t.permitId = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(Verify(kRoleDesktop, v.desktopSignature, t));
  EXPECT_FALSE(Verify(kRoleProfile, v.profileSignature, t));
}

TEST(Transcript, CanonicalKeepsAmpersandsAndSortsKeys) {
  Transcript t = VectorTranscript();
  t.serverOrigin = "https://a&b.example";
  std::string c = Canonical(t);
  EXPECT_NE(c.find("\"serverOrigin\":\"https://a&b.example\""), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a starts-with test. With sorted
  // keys desktopMachineId comes first and version last; the tail compared below is 12 characters
  // long.
  EXPECT_EQ(c.rfind("{\"desktopMachineId\":", 0), 0u);
  EXPECT_EQ(c.substr(c.size() - 12), "\"version\":1}");
}

TEST(Transcript, ValidBoundaries) {
  const int64_t now = kIssued + 1000;
  struct Case {
    std::string name;
    // A plain function pointer, so the rows' lambdas can capture nothing and get the current time
    // as an argument.
    void (*edit)(Transcript&, int64_t now);
    bool ok;
  } cases[] = {
      {"as is", [](Transcript&, int64_t) {}, true},
      {"expires exactly now", [](Transcript& t, int64_t n) { t.expiresAt = n; }, false},
      {"expires 1 ms after now", [](Transcript& t, int64_t n) { t.expiresAt = n + 1; }, true},
      {"life 120000", [](Transcript& t, int64_t) { t.expiresAt = t.issuedAt + 120000; }, true},
      {"life 120001", [](Transcript& t, int64_t) { t.expiresAt = t.issuedAt + 120001; }, false},
      {"issued 30000 ahead",
       [](Transcript& t, int64_t n) { t.issuedAt = n + 30000; t.expiresAt = t.issuedAt + 1000; }, true},
      {"issued 30001 ahead",
       [](Transcript& t, int64_t n) { t.issuedAt = n + 30001; t.expiresAt = t.issuedAt + 1000; }, false},
      {"negative issue", [](Transcript& t, int64_t) { t.issuedAt = -1; }, false},
      {"expiry equals issue",
       [](Transcript& t, int64_t n) { t.issuedAt = n + 10; t.expiresAt = n + 10; }, false},
      {"version 2", [](Transcript& t, int64_t) { t.version = 2; }, false},
      {"other extension", [](Transcript& t, int64_t) { t.extensionId = std::string(32, 'a'); }, false},
      {"user id not a UUID", [](Transcript& t, int64_t) { t.userId = "user-1"; }, false},
      {"upper-case UUID", [](Transcript& t, int64_t) { t.orgId = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"; }, true},
      {"all-ones UUID", [](Transcript& t, int64_t) { t.permitId = "ffffffff-ffff-ffff-ffff-ffffffffffff"; }, true},
      {"UUID version 9", [](Transcript& t, int64_t) { t.permitId = "1b4e28ba-2fa1-91d2-883f-0016d3cca427"; }, false},
      {"short nonce", [](Transcript& t, int64_t) { t.desktopNonce.pop_back(); }, false},
      {"equal keys", [](Transcript& t, int64_t) { t.profilePublicKey = t.desktopPublicKey; }, false},
      {"small-order key",
       [](Transcript& t, int64_t) { t.profilePublicKey = B64(std::string("\x01") + std::string(31, '\0')); }, false},
      {"actions reordered",
       [](Transcript& t, int64_t) { std::swap(t.requestedActions[0], t.requestedActions[1]); }, false},
      {"origin with a path", [](Transcript& t, int64_t) { t.serverOrigin += "/x"; }, false},
  };
  // Valid gets no signature, so an edited transcript can still pass. The row "issued 30001 ahead"
  // keeps a life of 1000 ms, so only the distance from now is wrong. In "expiry equals issue" both
  // times are 10 ms ahead of now, so neither expiry nor distance refuses it, only the rule that
  // expiry must come after issue. In "UUID version 9" the third group starts with 9.
  for (const auto& c : cases) {
    Transcript t = VectorTranscript();
    c.edit(t, now);
    EXPECT_EQ(Valid(t, kExt, now), c.ok) << c.name;
  }
  // The transcript itself is good here; it is refused because its extension id is not the one the
  // caller expects.
  EXPECT_FALSE(Valid(VectorTranscript(), "not-an-extension-id", now));
  // A stop judges at the transcript's own issue time, whatever number the
  // desktop side put there.
  Transcript late = VectorTranscript();
  // With now at INT64_MAX as well, a sum such as now + 30000 does not fit in int64_t, so the
  // answer must not depend on one. Expiry equal to issue is refused in any case.
  late.issuedAt = INT64_MAX;
  late.expiresAt = INT64_MAX;
  EXPECT_FALSE(Valid(late, kExt, late.issuedAt));
}

// An accepted origin is a lower-case https scheme, a host and at most a numeric port, with nothing
// behind it, not even a slash. The host may be in mixed case or a bracketed IPv6 address, but
// spaces, control characters, non-ASCII letters, percent escapes and user names are refused.
TEST(Transcript, ServerOrigins) {
  struct Case {
    std::string origin;
    bool ok;
  } cases[] = {
      {"https://app.havelo.dev", true},
      {"https://app.havelo.dev:8443", true},
      {"https://[::1]:8443", true},
      {"https://App.Havelo.dev", true},
      {"https://a&b.example", true},
      {"https://app.havelo.dev/", false},
      {"https://app.havelo.dev/path", false},
      {"https://app.havelo.dev?q=1", false},
      {"https://app.havelo.dev#f", false},
      {"https://user@app.havelo.dev", false},
      {"https://user:pw@app.havelo.dev", false},
      {"HTTPS://app.havelo.dev", false},
      {"http://app.havelo.dev", false},
      {"https://app havelo.dev", false},
      {" https://app.havelo.dev", false},
      {"https://app.h\xc3\xa4velo.dev", false},
      {"https://app.havelo.dev:", false},
      {"https://app.havelo.dev:80x", false},
      {"https://", false},
      {"https://:443", false},
      {"https://%61pp.havelo.dev", false},
      {"https://app.havelo.dev\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidServerOrigin(c.origin), c.ok) << c.origin;
}

// ---- Handle and Serve ----------------------------------------------------------

// The desktop side in memory: a state it publishes, the answers it gives,
// and what it was asked.
class MemoryBackend : public Backend, public Preparer, public Stopper, public ConnectionReporter {
 public:
  // Everything published here agrees with the vector, so each kind of request succeeds until a
  // test changes something. The permit holds its own copy of the transcript, so later edits to
  // state.transcript do not reach it.
  MemoryBackend() {
    state.active = true;
    state.transcript = VectorTranscript();
    state.desktopSignature = TheVector().desktopSignature;
    permit.kind = "enrollment_permit";
    permit.version = 1;
    permit.transcript = state.transcript;
    permit.enrollSecret = std::string(settings::kEnrollSecretPrefix) + std::string(43, 'A');
    connection.connected = true;
    connection.machineId = state.transcript.desktopMachineId;
  }

  Result<Permit> Enroll(const Proof& proof) override {
    enrolled++;
    lastProof = proof;
    // The hook runs after the proof is recorded and before the permit is returned. From inside it
    // a test can move the clock or change the state in the middle of a pair, without threads.
    if (onEnroll) onEnroll(*this);
    return permit;
  }
  Result<PairingState> State() override {
    stateReads++;
    if (!stateOk) return ErrRefused;
    return state;
  }
  // Ignores the nonce it is asked for and returns the published state. That is how a test gets an
  // answer for the wrong nonce, which Handle has to notice.
  Result<PairingState> Prepare(std::string_view, std::string_view, std::string_view) override {
    prepared++;
    return state;
  }
  Status Stop(std::string_view, std::string_view) override {
    stopped++;
    return Ok();
  }
  // Does not look at stateOk, so when a "connected" request is refused with stateOk false, the
  // refusal comes from reading the state and not from here.
  Result<Connection> Connected(std::string_view, std::string_view) override { return connection; }

  PairingState state;
  Permit permit;
  Connection connection;
  bool stateOk = true;
  std::function<void(MemoryBackend&)> onEnroll;
  int enrolled = 0, stateReads = 0, prepared = 0, stopped = 0;
  Proof lastProof;
};

// Only the two operations every backend has.
class BareBackend : public Backend {
 public:
  Result<Permit> Enroll(const Proof&) override { return ErrRefused; }
  // Publishes the same good state as MemoryBackend, so a refusal with this backend comes from the
  // missing interface and not from bad pairing data.
  Result<PairingState> State() override { return inner.State(); }
  MemoryBackend inner;
};

// Fills in what all kinds share and leaves the nonce and the proof unset. Tests add them where a
// kind needs them: "prepare" wants a nonce, "pair" wants a proof, and "hello" is refused with
// either.
Request Ask(std::string kind) {
  Transcript t = VectorTranscript();
  Request r;
  r.version = 1;
  r.host = std::string(kHostName);
  r.kind = std::move(kind);
  r.profileId = t.profileId;
  r.profilePublicKey = t.profilePublicKey;
  return r;
}

Request PairRequest() {
  Request r = Ask("pair");
  r.proof = Proof{VectorTranscript(), TheVector().desktopSignature, TheVector().profileSignature};
  return r;
}

struct Fixture {
  MemoryBackend backend;
  rt::FakeClock clock{rt::WallTime(std::chrono::milliseconds(kIssued + 1000))};
  Result<Answer> Run(const Request& msg, Backend* b = nullptr) {
    // The current time goes in twice, as a fixed number and as a clock that starts at the same
    // moment. Only the clock can move while Handle runs, so that is where time passing during
    // Enroll shows up. Passing b swaps in another backend for one call.
    HandleRequest req{kOrigin, kExt, b != nullptr ? b : &backend, kIssued + 1000, &clock};
    return Handle(req, msg);
  }
};

TEST(Handle, EveryKindAnswers) {
  Fixture f;
  Request prepare = Ask("prepare");
  prepare.profileNonce = f.backend.state.transcript.profileNonce;
  auto st = f.Run(prepare);
  ASSERT_TRUE(st.has_value());
  // std::get throws if the answer holds another type, so this also checks which kind of answer
  // came back.
  EXPECT_TRUE(std::get<PairingState>(*st).active);

  auto hello = f.Run(Ask("hello"));
  ASSERT_TRUE(hello.has_value());
  // Compares the start of the encoded text, which fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(MarshalAnswer(*hello).rfind(R"({"version":1,"host":"com.havelo.desktop","kind":"challenge","transcript":{)", 0), 0u);
  EXPECT_EQ(std::get<Challenge>(*hello).desktopSignature, TheVector().desktopSignature);

  auto permit = f.Run(PairRequest());
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(std::get<Permit>(*permit).kind, "enrollment_permit");
  EXPECT_EQ(f.backend.lastProof.profileSignature, TheVector().profileSignature);

  auto conn = f.Run(Ask("connected"));
  ASSERT_TRUE(conn.has_value());
  // A connection without consent still carries the consent object, with null for the unset origins
  // and expiry and 0 for the generation.
  EXPECT_EQ(MarshalAnswer(*conn),
            R"({"connected":true,"machineId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","consent":{"origins":null,"expiresAt":null,"generation":0}})");

  auto stop = f.Run(Ask("stop"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(MarshalAnswer(*stop), R"({"stopped":true})");
}

// Each row takes a working fixture and a good request and spoils one side or the other. The kind
// defaults to "hello", and whatever is spoiled, the caller sees the same ErrRefused.
TEST(Handle, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, Request&)> setup;
    std::string kind = "hello";
  };
  std::vector<Case> cases = {
      {"hello with a nonce", [](Fixture&, Request& r) { r.profileNonce = B64(std::string(32, 'n')); }},
      {"prepare without a nonce", [](Fixture&, Request&) {}, "prepare"},
      {"prepare with a proof",
       [](Fixture& f, Request& r) {
         r.profileNonce = f.backend.state.transcript.profileNonce;
         r.proof = PairRequest().proof;
       },
       "prepare"},
      {"prepare answered for another nonce",
       [](Fixture&, Request& r) { r.profileNonce = B64(std::string(32, 'n')); }, "prepare"},
      {"hello with a proof", [](Fixture&, Request& r) { r.proof = PairRequest().proof; }},
      {"pair without a proof", [](Fixture&, Request& r) { r.proof.reset(); }, "pair"},
      {"version 2", [](Fixture&, Request& r) { r.version = 2; }},
      {"another host", [](Fixture&, Request& r) { r.host = "com.example"; }},
      {"unknown kind", [](Fixture&, Request&) {}, "dance"},
      {"another profile", [](Fixture&, Request& r) { r.profileId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"; }},
      {"state unreadable", [](Fixture& f, Request&) { f.backend.stateOk = false; }},
      {"state inactive", [](Fixture& f, Request&) { f.backend.state.active = false; }},
      {"state badly signed",
       [](Fixture& f, Request&) { f.backend.state.desktopSignature = TheVector().profileSignature; }},
      {"transcript expired", [](Fixture& f, Request&) { f.backend.state.transcript.expiresAt = kIssued + 1000; }},
      {"equal keys",
       [](Fixture& f, Request& r) {
         auto& t = f.backend.state.transcript;
         t.profilePublicKey = t.desktopPublicKey;
         // The request's key is changed along with the transcript's, so the two still match and
         // the refusal cannot come from a request for another profile.
         r.profilePublicKey = t.desktopPublicKey;
       }},
      {"connected answer refused", [](Fixture& f, Request&) { f.backend.stateOk = false; }, "connected"},
      // A pair checks what the desktop side answered, too.
      {"permit after the expiry",
       [](Fixture& f, Request&) {
         // The clock goes from 1000 to 120000 ms after the issue. A valid transcript lives at most
         // 120000 ms and is already expired at its exact expiry, so the permit arrives too late
         // although the request came in time.
         f.backend.onEnroll = [&f](MemoryBackend&) { f.clock.Advance(std::chrono::milliseconds(119000)); };
       }, "pair"},
      {"permit for another transcript",
       [](Fixture& f, Request&) { f.backend.permit.transcript.permitId = "ffffffff-ffff-ffff-ffff-ffffffffffff"; }, "pair"},
      {"permit of another kind", [](Fixture& f, Request&) { f.backend.permit.kind = "permit"; }, "pair"},
      {"permit with a bad secret", [](Fixture& f, Request&) { f.backend.permit.enrollSecret = "hvmx_short"; }, "pair"},
      {"state changes during the pair",
       [](Fixture& f, Request&) {
         // The permit's own transcript still matches the proof, so this is caught only if the
         // state is read again after Enroll.
         f.backend.onEnroll = [](MemoryBackend& b) { b.state.transcript.permitId = "ffffffff-ffff-ffff-ffff-ffffffffffff"; };
       }, "pair"},
      {"state ends during the pair",
       [](Fixture& f, Request&) { f.backend.onEnroll = [](MemoryBackend& b) { b.state.active = false; }; }, "pair"},
      {"proof of another transcript", [](Fixture&, Request& r) { r.proof->transcript.issuedAt += 1; }, "pair"},
      {"proof with another desktop signature",
       [](Fixture&, Request& r) { r.proof->desktopSignature = r.proof->profileSignature; }, "pair"},
      {"proof badly signed by the profile",
       [](Fixture&, Request& r) { r.proof->profileSignature = r.proof->desktopSignature; }, "pair"},
  };
  for (auto& c : cases) {
    Fixture f;
    // The request is built first and handed to setup together with the fixture, so a row can edit
    // the message, the desktop side or both.
    Request r = c.kind == "pair" ? PairRequest() : Ask(c.kind);
    c.setup(f, r);
    auto got = f.Run(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(IsExactly(got.error(), ErrRefused)) << c.name;
  }
}

TEST(Handle, StopIsJudgedAtTheIssueTime) {
  Fixture f;
  auto& t = f.backend.state.transcript;
  // Expired a minute ago, still correctly signed.
  t.issuedAt = kIssued - 120000;
  // Life is 60000 ms, within the limit, but the expiry lies 61000 ms before the fixture's current
  // time.
  t.expiresAt = kIssued - 60000;
  // The times are part of the signed text, so the edited transcript needs a new desktop signature.
  // Without it "stop" would be refused for the signature and the test would say nothing about
  // time.
  f.backend.state.desktopSignature = SignAs(kRoleDesktop, KeyFromSeed(TheVector().desktopSeed), t);
  EXPECT_FALSE(f.Run(Ask("hello")).has_value());
  EXPECT_FALSE(f.Run(Ask("connected")).has_value());
  EXPECT_FALSE(f.Run(PairRequest()).has_value());
  // Judged at its own issue time the transcript still has 60000 ms to live, so "stop" goes through
  // where the other kinds fail. A pairing that has run out can thus still be ended.
  ASSERT_TRUE(f.Run(Ask("stop")).has_value());
  EXPECT_EQ(f.backend.stopped, 1);
}

TEST(Handle, ABackendWithoutAnOperationRefusesItsKind) {
  Fixture f;
  BareBackend bare;
  Request prepare = Ask("prepare");
  prepare.profileNonce = bare.inner.state.transcript.profileNonce;
  for (const Request& r : {prepare, Ask("stop"), Ask("connected")}) {
    auto got = f.Run(r, &bare);
    ASSERT_FALSE(got.has_value()) << r.kind;
    EXPECT_TRUE(IsExactly(got.error(), ErrRefused)) << r.kind;
  }
  // The control for the loop above: with the same backend "hello" is answered, so the three
  // refusals come from the missing operations.
  EXPECT_TRUE(f.Run(Ask("hello"), &bare).has_value());
}

TEST(Handle, ConnectedErrorsPassAsTheyAre) {
  // Static because a member function of a local class cannot use an automatic variable of the
  // enclosing function. The error is distinct from ErrRefused, so the check below fails if Handle
  // replaces it with a plain refusal.
  static const Sentinel kDown{"desktop application not answering"};
  struct Down : MemoryBackend {
    Result<Connection> Connected(std::string_view, std::string_view) override { return kDown; }
  } down;
  Fixture f;
  auto got = f.Run(Ask("connected"), &down);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsExactly(got.error(), kDown));
}

std::string Encoded(const Request& r) { return Frame(Marshal(r)); }

TEST(Serve, AConnection) {
  MemoryBackend backend;
  rt::FakeClock clock{rt::WallTime(std::chrono::milliseconds(kIssued + 1000))};
  ServeOptions opts{kOrigin, kExt, &backend, &clock};

  // hello, pair, connected, then a clean end.
  BytesReader in(Encoded(Ask("hello")) + Encoded(PairRequest()) + Encoded(Ask("connected")));
  BytesWriter out;
  ASSERT_TRUE(Serve(in, out, opts).has_value());
  // The output is read back with ReadFrame, in the order of the requests. The last read must meet
  // the end at a frame boundary, so there is no fourth answer and no stray byte.
  BytesReader answers(out.out);
  EXPECT_NE(ReadFrame(answers).value().find("\"kind\":\"challenge\""), std::string::npos);
  EXPECT_NE(ReadFrame(answers).value().find("\"kind\":\"enrollment_permit\""), std::string::npos);
  EXPECT_NE(ReadFrame(answers).value().find("\"connected\":true"), std::string::npos);
  EXPECT_TRUE(IsExactly(ReadFrame(answers).error(), net::ErrEOF));
}

TEST(Serve, EndsAtTheFirstRefusal) {
  MemoryBackend backend;
  rt::FakeClock clock{rt::WallTime(std::chrono::milliseconds(kIssued + 1000))};
  ServeOptions opts{kOrigin, kExt, &backend, &clock};
  struct Case {
    std::string name, input;
    size_t answers;
    int enrolled;
  } cases[] = {
      // The second pair never reaches the desktop side.
      {"second pair", Encoded(PairRequest()) + Encoded(PairRequest()) + Encoded(Ask("hello")), 1, 1},
      {"not strict", Frame(R"({"version":1,"host":"com.havelo.desktop","kind":"hello","profileId":"","profilePublicKey":"","extra":1})") + Encoded(Ask("hello")), 0, 0},
      {"frame too long", std::string("\x01\x40\x00\x00", 4) + Encoded(Ask("hello")), 0, 0},
      {"refused request", Encoded(Ask("dance")) + Encoded(Ask("hello")), 0, 0},
  };
  // In every row a good "hello" follows the refused input, so answering on after a refusal would
  // raise the count. The 01 40 00 00 of the third row is a length of 16385.
  for (const auto& c : cases) {
    // The backend is shared by all rows, so its counter starts again for each one.
    backend.enrolled = 0;
    BytesReader in(c.input);
    BytesWriter out;
    auto st = Serve(in, out, opts);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(IsExactly(st.error(), ErrRefused)) << c.name;
    BytesReader answers(out.out);
    size_t n = 0;
    while (ReadFrame(answers).has_value()) n++;
    EXPECT_EQ(n, c.answers) << c.name;
    EXPECT_EQ(backend.enrolled, c.enrolled) << c.name;
  }
}

TEST(Serve, AnotherOriginIsRefusedBeforeReading) {
  MemoryBackend backend;
  // Another extension, the right one without its slash, one with two slashes, and no origin at
  // all. The comparison is exact, not by prefix.
  const std::vector<std::string> origins = {"chrome-extension://" + std::string(32, 'a') + "/",
                                            "chrome-extension://" + kExt,
                                            "chrome-extension://" + kExt + "//", ""};
  for (const std::string& origin : origins) {
    BytesReader in(Encoded(Ask("hello")));
    BytesWriter out;
    ServeOptions opts{origin, kExt, &backend, nullptr};
    auto st = Serve(in, out, opts);
    ASSERT_FALSE(st.has_value()) << origin;
    EXPECT_TRUE(IsExactly(st.error(), ErrRefused)) << origin;
    // Not even a length byte was asked for, so a caller from another origin is turned away
    // whatever it has sent.
    EXPECT_EQ(in.Reads(), 0) << origin;
  }
}

// The program's input once the connection has been ended: what was
// already sent is not read, and only a browser that had closed its end at
// a frame boundary ends cleanly.
class EndableReader : public Reader {
 public:
  explicit EndableReader(const std::string& data) : bytes_(data), size_(data.size()) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once ended, the reader reports a normal end only if all bytes had been consumed; otherwise
    // it returns kInputEnded. With a second "hello" behind the stop, bytes are left over and Serve
    // fails; with nothing behind it, Serve ends cleanly.
    if (ended_) return bytes_.Consumed() == size_ ? Result<size_t>(size_t{0}) : Result<size_t>(kInputEnded);
    return bytes_.Read(buf, n);
  }
  void End() { ended_ = true; }
  static inline const Sentinel kInputEnded{"input ended"};

 private:
  BytesReader bytes_;
  size_t size_;
  bool ended_ = false;
};

TEST(Serve, ASuccessfulStopEndsTheConnection) {
  struct Case {
    std::string name;
    std::string input;
    bool stopRefused;
    size_t answers;
    int ends;
    bool clean;
  } cases[] = {
      // The request behind the stop is never read, let alone answered.
      {"request behind the stop", Encoded(Ask("hello")) + Encoded(Ask("stop")) + Encoded(Ask("hello")), false, 2, 1,
       false},
      // Nothing behind it: the browser had closed its end.
      {"browser already closed", Encoded(Ask("stop")), false, 1, 1, true},
      // A refused stop ends the connection as every refusal does.
      {"stop refused", Encoded(Ask("stop")) + Encoded(Ask("hello")), true, 0, 0, false},
  };
  for (const auto& c : cases) {
    struct Refusing : MemoryBackend {
      bool refuse = false;
      Status Stop(std::string_view a, std::string_view b) override {
        // Returns before the base class is called, so a refused stop is not counted as one.
        if (refuse) return ErrRefused;
        return MemoryBackend::Stop(a, b);
      }
    } backend;
    backend.refuse = c.stopRefused;
    rt::FakeClock clock{rt::WallTime(std::chrono::milliseconds(kIssued + 1000))};
    EndableReader in(c.input);
    BytesWriter out;
    int ends = 0;
    // The last option is a callback that ends the input after a successful stop. It holds
    // references to in and ends, so both must outlive the call to Serve. A refused stop must leave
    // ends at 0.
    ServeOptions opts{kOrigin, kExt, &backend, &clock, [&] {
                        ends++;
                        in.End();
                      }};
    auto st = Serve(in, out, opts);
    EXPECT_EQ(st.has_value(), c.clean) << c.name;
    EXPECT_EQ(ends, c.ends) << c.name;
    BytesReader answers(out.out);
    size_t n = 0;
    while (ReadFrame(answers).has_value()) n++;
    // The answer to the stop itself is counted too: "hello" and "stop" make 2 in the first row, so
    // ending the input does not cost the browser its last answer.
    EXPECT_EQ(n, c.answers) << c.name;
  }
}

TEST(Serve, ReaderErrorsPassAsTheyAre) {
  MemoryBackend backend;
  // One whole request, then 2 of the 4 length bytes of the next. Serve must pass on the reader's
  // ErrShortRead as it is, so that a cut connection can be told from a refusal.
  BytesReader in(Encoded(Ask("hello")) + std::string("\x05\x00", 2));
  BytesWriter out;
  ServeOptions opts{kOrigin, kExt, &backend, nullptr};
  rt::FakeClock clock{rt::WallTime(std::chrono::milliseconds(kIssued + 1000))};
  opts.clock = &clock;
  auto st = Serve(in, out, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsExactly(st.error(), ErrShortRead));
}

}  // namespace
}  // namespace hv::agentd::nativepair
