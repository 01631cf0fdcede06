// Named secrets of the daemon, kept as generic passwords in the user's
// macOS Keychain (the default) or, with HAVELO_AGENT_KEYSTORE=file, as
// files in a private folder; and the daemon's one way to replace a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/proc/runner.h"

namespace hv::agentd::keystore {

// Get of a secret that does not exist, from either store.
inline const Sentinel ErrNotFound{"keystore: not found"};

// The macOS program that reaches the Keychain.
inline constexpr std::string_view kSecurityTool = "/usr/bin/security";
// Every secret is a generic password with this service and label.
inline constexpr std::string_view kKeychainService = "app.havelo.agent";
inline constexpr std::string_view kKeychainLabel = "Havelo agent";

// A store of named secrets. Names are 1 to 64 characters of a-z, 0-9,
// ".", "_" and "-", beginning with a letter or digit; every operation
// checks the name before it touches any storage and refuses a bad one
// with "keystore: invalid secret name <quoted>". The stores keep nothing
// in memory and hold no lock.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; one that does not exist is not an error.
  virtual Status Delete(std::string_view name) = 0;
  // The secret's bytes, or ErrNotFound.
  virtual Result<std::string> Get(std::string_view name) = 0;
  // "file" or "keychain".
  virtual std::string_view Kind() const = 0;
  // Stores the bytes under the name, replacing an older value.
  virtual Status Set(std::string_view name, std::string_view secret) = 0;
};

// The file store (File::New of dir) when HAVELO_AGENT_KEYSTORE is exactly
// "file"; otherwise the Keychain through /usr/bin/security, and dir is not
// touched.
Result<std::unique_ptr<Store>> Open(std::string_view dir);

// Secrets as files dir/<name>.secret (mode 0600) holding exactly the
// secret's bytes, in a folder of mode 0700.
class File final : public Store {
 public:
  // Creates dir and its parents (0700) when missing and sets dir to 0700.
  static Result<std::unique_ptr<File>> New(std::string_view dir);

  Status Delete(std::string_view name) override;
  Result<std::string> Get(std::string_view name) override;
  std::string_view Kind() const override { return "file"; }
  Status Set(std::string_view name, std::string_view secret) override;

 private:
  explicit File(std::string dir) : dir_(std::move(dir)) {}
  std::string PathOf(std::string_view name) const;
  std::string dir_;
};

// Secrets as Keychain generic passwords (account = the name, service
// kKeychainService, label kKeychainLabel, password = the bytes in
// lower-case hex), reached by running `security`. The password travels
// only on the standard input of `security -i`, never in an argument list.
class Keychain final : public Store {
 public:
  // `tool` is kSecurityTool in production.
  Keychain(std::shared_ptr<proc::Runner> runner, std::string tool);

  Status Delete(std::string_view name) override;
  Result<std::string> Get(std::string_view name) override;
  std::string_view Kind() const override { return "keychain"; }
  Status Set(std::string_view name, std::string_view secret) override;

 private:
  Result<proc::Output> Run(std::vector<std::string> args, std::string stdIn = {});
  std::shared_ptr<proc::Runner> runner_;
  std::string tool_;
};

// Replaces the file at path with data: a new temporary file beside it,
// created exclusively, given `mode` exactly (no umask), written, synced
// and renamed over path. On failure the temporary is removed, the target
// is as it was, and the error reads "atomic write <path>: <cause>". Never
// creates folders.
Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode);

}  // namespace hv::agentd::keystore
