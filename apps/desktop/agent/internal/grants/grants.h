// The store of standing grants: grants.json in the daemon's state folder.
// The file carries an integrity code made with a key that exists only in
// this process's memory, so a file written by anything else, an earlier
// run of the daemon included, is ignored and reported: standing grants
// never outlive the process that made them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/broker/decide.h"
#include "base/error/error.h"
#include "base/rt/clock.h"

namespace hv::agentd::grants {

inline constexpr std::string_view kGrantsFormMessage =
    "grants.json is not in the form this host writes; every grant in it was ignored";
inline constexpr std::string_view kGrantsIntegrityMessage =
    "grants.json was not written by this host process (its integrity check failed); every grant in it was "
    "ignored";

// Far more than any person's grants take; a larger file is refused
// unread, as if it held none.
inline constexpr size_t kMaxGrantsFile = 8 << 20;
// An Add that would make the file larger than kMaxGrantsFile, which this
// store would then refuse to read.
inline const Sentinel ErrGrantsFull{"grants file full"};

class GrantFile final : public broker::GrantStore {
 public:
  // The longest lifetime a grant may have.
  static constexpr std::chrono::hours kMaxLife{24 * 30};
  // How far in the future a grant's creation may lie and still be read.
  static constexpr std::chrono::seconds kCreatedSkew{60};

  // Makes the store and its 32-byte key; reads nothing. `clock` must
  // outlive the store.
  GrantFile(std::string path, const rt::Clock& clock);
  // As above with a key drawn elsewhere; an empty key means no random
  // bytes could be had, and the store then refuses to save.
  GrantFile(std::string path, const rt::Clock& clock, std::string key);
  GrantFile(const GrantFile&) = delete;
  GrantFile& operator=(const GrantFile&) = delete;

  // `fn` is called with a reason when a grants file is ignored, once per
  // distinct content; a file that cannot be read (a missing one aside:
  // not a regular file, a symbolic link as its last component, larger
  // than kMaxGrantsFile) is ignored too, once per distinct failure. It
  // runs with the store's lock held, so it must not call the store.
  void SetOnTamper(std::function<void(std::string_view reason)> fn);

  // The unexpired grants of the file, in file order. The file is not
  // rewritten.
  std::vector<broker::Grant> List() override;

  // Stores `g`, replacing an earlier grant of the same principal and
  // operation, which moves to the end. A zero createdAt becomes now; an
  // expiry more than kMaxLife ahead is cut to now + kMaxLife. Expired
  // grants are dropped from the file. A grant that would make the file
  // larger than kMaxGrantsFile fails with ErrGrantsFull, and nothing
  // changes.
  Status Add(const broker::Grant& g) override;

  // Removes the principal's grant for `op`, or all of the principal's
  // grants when `op` is empty, and rewrites the file even when nothing
  // matched (which replaces an ignored file). The number removed.
  Result<size_t> Revoke(std::string_view principal, std::string_view op);

  // Deletes the file; a missing file is success.
  Status Clear();

 private:
  std::string Mac(std::string_view grantsJSON) const;
  std::vector<broker::Grant> LoadLocked(const gotime::Time& now);
  Status SaveLocked(const std::vector<broker::Grant>& grants) const;
  void TamperedLocked(std::string_view content, std::string_view reason);

  const std::string path_;
  const rt::Clock& clock_;
  const std::string key_;

  std::mutex mu_;  // held over every file read and write
  std::function<void(std::string_view)> onTamper_;
  std::string lastBad_;  // fingerprint of the last ignored content
};

}  // namespace hv::agentd::grants
