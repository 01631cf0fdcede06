// The device-code sign-in: start, show the code, poll until the person
// answers in the browser or the code expires.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <thread>

#include "base/fmt/fmt.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/identity/identity.h"

namespace hv::cli::identity {
namespace {

using std::chrono::seconds;

std::string ClientName() {
  // The buffer is zero-filled and its last byte withheld from gethostname, so the text stays
  // terminated even if a long name is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "havelo CLI";
  // With an empty host name, trimming also removes the blank after "CLI".
  return std::string(text::TrimSpace(std::string("havelo CLI ") + host));
}

// Everything one wait needs, shared with the wait function it hands out.
struct Poller {
  api::Client client;
  std::string deviceCode;
  // Grows with each slow_down and stays grown if the same wait function is called again.
  seconds interval;
  seconds expiresIn;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Not owned; null selects the real clock. A given clock must outlive the wait function.
  const rt::Clock* clock;

  Result<std::string> Wait(const rt::ContextPtr& ctx) {
    const rt::Clock& c = clock != nullptr ? *clock : rt::RealClock();
    // Waits at least a minute: a code valid for 30 s is still polled for 60 s.
    const auto deadline = c.Monotonic() + std::max(expiresIn, seconds(60));
    while (c.Monotonic() < deadline) {
      HV_TRY(ctx->Err());
      if (sleep) {
        sleep(interval);
      } else {
        std::this_thread::sleep_for(interval);
      }
      // Interrupted while asleep: say so, rather than send a poll that can
      // only fail as a network error.
      HV_TRY(ctx->Err());
      auto poll = client.PairPoll(ctx, deviceCode);
      if (!poll) {
        // The one poll error that does not end the wait. Starting from 3 s, two of them give
        // pauses of 3, 5 and 7 s.
        if (api::Code(poll.error()) == "slow_down") {
          interval += seconds(2);
          continue;
        }
        return poll.error();
      }
      if (poll->Status == "denied") return hv::New("the sign-in was denied in the browser");
      if (poll->Status == "approved") {
        if (!poll->APIKey.empty()) return poll->APIKey;
        return hv::New("approved, but the key was already delivered to another poll; start again");
      }
      // Shares its message with a passed deadline. Other statuses, such as "pending", go round
      // again.
      if (poll->Status == "expired") break;
    }
    return hv::New("the code expired; start again");
  }
};

}  // namespace

Result<DeviceLogin::Started> DeviceLogin::Begin(const rt::ContextPtr& ctx) const {
  api::Client client = api::New(BaseURL, "");
  auto start = client.PairStart(ctx, ClientName());
  if (!start) {
    if (const auto* se = hv::As<api::ServiceError>(start.error()); se != nullptr && se->Status == 404) {
      return hv::New("this server has no device sign-in; use havelo login --api-key-file FILE");
    }
    return start.error();
  }
  std::string page = start->VerificationURLComplete.empty() ? start->VerificationURL : start->VerificationURLComplete;
  // Whole minutes, at least one: 600 s gives 10, 90 s gives 1, and 30 s gives 0, raised to 1.
  int64_t minutes = std::max<int64_t>(start->ExpiresIn / 60, 1);
  Started out;
  out.prompt = Sprintf("To sign in, open %s and confirm the code %s (it expires in %d minutes). Waiting...", page,
                       start->UserCode, minutes);
  // Shared ownership keeps the poller alive after Begin returns, and copies of the wait function
  // use the same state. The server's interval is raised to at least 3 s.
  auto poller = std::make_shared<Poller>(Poller{std::move(client), start->DeviceCode,
                                                std::max(seconds(start->Interval), seconds(3)),
                                                seconds(start->ExpiresIn), Sleep, Clock});
  out.wait = [poller](const rt::ContextPtr& c) { return poller->Wait(c); };
  return out;
}

}  // namespace hv::cli::identity
