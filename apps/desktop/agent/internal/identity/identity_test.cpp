/*
 * Tests the device key against a file keystore in a temporary folder and against a store in memory
 * that fails on demand. Together they check that a key is made once and then reused, that its
 * bytes have the layout callers rely on, and that a bad value or a failing store gives an error
 * instead of a new key.
 */
#include "apps/desktop/agent/internal/identity/identity.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::identity {
namespace {

using testsupport::TempDir;

// Takes for granted that New succeeds. The same folder gives the same secrets, and each test has
// its own.
std::unique_ptr<keystore::File> FileStore(const TempDir& dir) { return *keystore::File::New(dir.Join("secrets")); }

TEST(Identity, MadeOnceThenLoaded) {
  TempDir dir;
  auto store = FileStore(dir);
  auto first = LoadOrCreate(*store);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->created);
  auto seed = store->Get("device-key");
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);
  const std::string& priv = first->identity.PrivateKey();
  ASSERT_EQ(priv.size(), 64u);
  // The private key starts with the very seed that was stored, which is what lets a later load
  // derive the same key.
  EXPECT_EQ(priv.substr(0, 32), *seed);
  // The key is the RFC 8032 key of the stored seed: it signs, and its
  // public half verifies.
  auto key = crypto::Ed25519LoadPrivateKey(priv);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(crypto::Ed25519Verify(priv.substr(32), "hello", crypto::Ed25519Sign(*key, "hello")));
  EXPECT_EQ(first->identity.PublicKey(), crypto::Base64Encode(priv.substr(32)));

  auto second = LoadOrCreate(*store);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
  // Equal bytes show that the second call derived the key from the stored seed and did not make
  // another.
  EXPECT_EQ(second->identity.PrivateKey(), priv);

  ASSERT_TRUE(Delete(*store).has_value());
  EXPECT_TRUE(IsExactly(store->Get("device-key").error(), keystore::ErrNotFound));
}

TEST(Identity, StoredValueOfTheWrongLengthIsLeftAlone) {
  // One byte short, one too long, and empty. The empty value matters because it is stored, so it
  // must be refused and not taken for a missing key.
  for (size_t n : {31u, 33u, 0u}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto store = FileStore(dir);
    const std::string bad(n, '\x07');
    ASSERT_TRUE(store->Set("device-key", bad).has_value());
    auto got = LoadOrCreate(*store);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "identity: stored key has " + std::to_string(n) + " bytes, want 32");
    // The bad value is still there, so a failed load does not replace it.
    EXPECT_EQ(*store->Get("device-key"), bad);
  }
}

// A store whose operations fail as told.
class FailingStore final : public keystore::Store {
 public:
  Error getErr{"keystore: keychain read failed (exit status 1)"};
  bool failGet = false;
  bool failSet = false;
  std::map<std::string, std::string> items;
  Status Delete(std::string_view name) override {
    items.erase(std::string(name));
    return Ok();
  }
  Result<std::string> Get(std::string_view name) override {
    // Checked before the lookup, so a failing read is never mistaken for a missing item.
    if (failGet) return getErr;
    auto it = items.find(std::string(name));
    // Returned unwrapped: LoadOrCreate compares with IsExactly before it makes a key.
    if (it == items.end()) return keystore::ErrNotFound;
    return it->second;
  }
  std::string_view Kind() const override { return "keychain"; }
  Status Set(std::string_view name, std::string_view secret) override {
    if (failSet) return Error("keystore: keychain write failed (exit status 1)");
    items[std::string(name)] = secret;
    return Ok();
  }
};

TEST(Identity, StoreFailures) {
  {
    FailingStore store;
    store.failGet = true;
    auto got = LoadOrCreate(store);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "identity: read key: keystore: keychain read failed (exit status 1)");
    EXPECT_TRUE(store.items.empty());  // nothing written
  }
  {
    FailingStore store;
    // Reads still work and find nothing, so LoadOrCreate gets as far as making a seed and fails
    // only on storing it.
    store.failSet = true;
    auto got = LoadOrCreate(store);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "identity: store key: keystore: keychain write failed (exit status 1)");
  }
}

}  // namespace
}  // namespace hv::agentd::identity
