// The machine agent's state directories ("homes"): configuration, machine
// token, device key and markers; the sealed form of the secret files under
// a storage key; organization member homes, the run lock and the command
// journal's file names. Nothing here logs; every failure is returned.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "base/fs/dirs.h"
#include "base/fs/fs.h"
#include "base/rt/context.h"
#include "base/json/record.h"

namespace hv::machine::state {

// A home without a usable pairing: no configuration (or one without url or
// machine id), no token, no device key. Callers test it by identity.
extern const Sentinel ErrNotPaired;

inline constexpr size_t kStorageKeySize = 32;
// Far more than config.json ever holds.
inline constexpr size_t kMaxConfigFile = 1 << 20;

// A configuration timestamp: RFC 3339 with as many fraction digits as
// needed and the value's own zone offset.
struct Timestamp : gotime::Time {
  Timestamp() = default;
  Timestamp(const gotime::Time& t) : gotime::Time(t) {}  // NOLINT: a plain time converts
};

// The content of config.json.
struct Config {
  bool primaryMember = false;
  std::vector<std::string> organizations;
  std::string url;
  std::string machineId;
  std::string orgId;
  std::string name;
  std::string mode;
  std::vector<std::string> labels;
  int64_t pollWaitSeconds = 0;
  int64_t rotateAfterSeconds = 0;
  Timestamp tokenIssuedAt;
  Timestamp pairedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("primaryMember", &Config::primaryMember, json::kOmitEmpty),
                           json::F("organizations", &Config::organizations, json::kOmitEmpty),
                           json::F("url", &Config::url), json::F("machineId", &Config::machineId),
                           json::F("orgId", &Config::orgId), json::F("name", &Config::name),
                           json::F("mode", &Config::mode),
                           json::F("labels", &Config::labels, json::kOmitEmpty),
                           json::F("pollWaitSeconds", &Config::pollWaitSeconds),
                           json::F("rotateAfterSeconds", &Config::rotateAfterSeconds),
                           json::F("tokenIssuedAt", &Config::tokenIssuedAt),
                           json::F("pairedAt", &Config::pairedAt));
  }
};

class Home;

// What opening a home consults besides the folder: the environment
// variables and the descriptor the storage key arrives on. Copies share
// the once-only key read. Production code uses Process(); tests build
// their own over a fake environment and a pipe.
class Environment {
 public:
  Environment(fs::Environment vars, int keyFd);
  // The real environment with standard input as the key's descriptor.
  static Environment Process();

  // The variable's value, "" when unset.
  std::string Getenv(const std::string& name) const;
  const fs::Environment& Vars() const;

  // When HAVELO_MACHINE_STORAGE_STDIN is exactly "1", reads the 32-byte
  // storage key from the descriptor, once: never more than 32 bytes, so
  // what follows stays for the command. Every later call gives the first
  // call's outcome. The wait for the key ends with ctx's error when ctx
  // ends first (a null ctx never does).
  Status ReadStorageKey(const rt::ContextPtr& ctx = nullptr) const;

 private:
  friend class Home;
  friend Result<Home> Open(std::string_view dir, const Environment& env);
  // The key of a successful ReadStorageKey.
  Result<std::string> StorageKey() const;

  struct State;
  std::shared_ptr<State> state_;
};

// The default primary directory: $HAVELO_MACHINE_HOME (trimmed, made
// absolute) or "Library/Application Support/Havelo Machine" in the home.
Result<std::string> DefaultDir(const Environment& env = Environment::Process());
// The same with `chosen` in place of the variable's value.
Result<std::string> ChosenDir(std::string_view chosen, const Environment& env = Environment::Process());

// Environment::ReadStorageKey of the given environment.
Status ReadStorageKey(const Environment& env = Environment::Process(), const rt::ContextPtr& ctx = nullptr);

// Opens a home plainly, or sealed with the storage key when the
// environment passes one; a password-protected home without a key is
// refused. The folder is created 0700 when missing.
Result<Home> Open(std::string_view dir, const Environment& env = Environment::Process());
// Opens a sealed home with key, converting plain secrets once.
Result<Home> OpenEncrypted(std::string_view dir, std::string_view key,
                           const Environment& env = Environment::Process());

// "another havelo-machine is already running for <dir>": what a run that
// finds another at `dir` ends with.
Error AlreadyRunning(std::string_view dir);

// The scoped journal file name for one service URL, organization and
// machine: base + "." + the hex SHA-256 of ["url","orgId","machineId"].
std::string ScopedJournalPath(std::string_view base, std::string_view url, std::string_view orgId,
                              std::string_view machineId);

// One state directory. Copies refer to the same home and share the lock
// that serialises its config.json updates.
class Home {
 public:
  const std::string& Dir() const { return dir_; }
  // The primary directory for a member home, "" for the primary.
  const std::string& SharedDir() const { return sharedDir_; }
  bool Sealed() const { return !key_.empty(); }

  // The path of a state file: the device key, policy and pause marker of a
  // member home lie in the primary directory.
  std::string Path(std::string_view name) const;
  // Replaces a state file atomically (sealing the secret files in a sealed
  // home).
  Status WriteAtomic(std::string_view name, std::string_view data, uint32_t mode) const;

  // config.json, read only as a regular file of at most kMaxConfigFile
  // bytes whose last component is not a symbolic link.
  Result<Config> LoadConfig() const;
  Status SaveConfig(const Config& c) const;
  Result<std::string> LoadToken() const;
  Status SaveToken(std::string_view token) const;
  Result<crypto::Ed25519KeyPair> LoadOrCreateKey() const;
  Result<crypto::Ed25519KeyPair> LoadKey() const;

  bool Paused() const;
  Status SetPaused(bool on, std::string_view reason) const;
  bool Revoked() const;
  Status MarkRevoked(std::string_view by) const;
  Status ClearRevoked() const;

  // Erases this home's pairing (and, for the primary, every member's).
  Status Forget() const;

  // Organization members (called on the primary home).
  Result<Home> Member(std::string_view orgId) const;
  Result<std::vector<Home>> Members() const;
  Status SaveRuntimeConfig(const Config& c) const;
  Status SaveMembershipConfig(const Config& c) const;
  Status ForgetOrganization(std::string_view orgId) const;

  // The run lock's file. Every agent of a state folder runs in the one
  // process that holds it, so a member's is its primary folder's.
  std::string RunLockPath() const;
  // The run lock, at RunLockPath, naming this process; released when the
  // returned lock is released or dropped, and when the process ends.
  // Another holder's is AlreadyRunning(Dir()).
  Result<fs::FileLock> Lock() const;

  // Moves an unscoped journal.jsonl aside under the name of the pairing it
  // belongs to (or as unbound when there is none).
  Status PreserveLegacyJournal() const;

 private:
  friend Result<Home> Open(std::string_view, const Environment&);
  friend Result<Home> OpenEncrypted(std::string_view, std::string_view, const Environment&);

  explicit Home(Environment env) : env_(std::move(env)) {}
  static Result<Home> OpenDirectory(std::string_view dir, const Environment& env);
  // A home on another folder of the tree with this home's key and state.
  Home Beside(std::string dir) const;

  Result<std::string> ReadSecret(std::string_view name) const;
  bool PasswordLocked(std::string_view name) const;
  Result<std::string> SealSecret(std::string_view name, std::string_view plain) const;
  Result<std::string> OpenSecret(std::string_view name, std::string_view data) const;
  Result<std::string> ReadMarker() const;
  Status MarkEncryptedReady() const;
  std::string AssociatedData(std::string_view name) const;
  Status ConvertTree() const;
  Status WriteMarkerLine(std::string_view name, std::string_view text) const;
  Status RemovePairingFiles(std::initializer_list<std::string_view> names, bool stopAtFirst) const;

  Environment env_;
  std::shared_ptr<std::mutex> configMu_ = std::make_shared<std::mutex>();
  std::string dir_;
  std::string sharedDir_;
  std::string key_;
  bool migrating_ = false;
};

}  // namespace hv::machine::state

namespace hv::json {

template <>
struct Codec<machine::state::Timestamp> {
  static std::string_view Name() { return "Time"; }
  static Status Read(const Value& v, machine::state::Timestamp& out, const Ctx& ctx);
  static Value ToValue(const machine::state::Timestamp& t);
  static bool Empty(const machine::state::Timestamp&) { return false; }
};

}  // namespace hv::json
