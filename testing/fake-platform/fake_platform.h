// A scripted stand-in for the system facilities of the login-item helpers:
// permission answers, pane results, the login item's state machine and the
// open completion, with every call recorded. Bundles are read for real,
// from a given main bundle folder when one is set.
#pragma once

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "apps/desktop/platform/platform.h"
#include "base/json/record.h"

namespace hv::testing {

struct FakePlatformScript {
  bool screenCapture = false;
  bool accessibility = false;
  bool listenEvent = false;
  bool paneOpens = true;
  // The login item: its state at start and after each change; an error
  // text makes that call fail.
  int state = 0;
  int stateAfterRegister = 1;
  std::string registerError;
  int stateAfterUnregister = 0;
  std::string unregisterError;
  // -1 leaves the state as it is when the settings open.
  int stateAfterSettings = -1;
  std::string openError;
  // Where Main finds this program's bundle; empty: the executable's.
  std::string mainBundle;
  // A file every call is appended to, one line each; empty: none.
  std::string log;

  static constexpr auto JsonFields() {
    using S = FakePlatformScript;
    return json::Fields(
        json::F("screenCapture", &S::screenCapture), json::F("accessibility", &S::accessibility),
        json::F("listenEvent", &S::listenEvent), json::F("paneOpens", &S::paneOpens),
        json::F("state", &S::state), json::F("stateAfterRegister", &S::stateAfterRegister),
        json::F("registerError", &S::registerError),
        json::F("stateAfterUnregister", &S::stateAfterUnregister),
        json::F("unregisterError", &S::unregisterError),
        json::F("stateAfterSettings", &S::stateAfterSettings), json::F("openError", &S::openError),
        json::F("mainBundle", &S::mainBundle), json::F("log", &S::log));
  }
};

class FakePlatform final : public desktop::platform::Bundles,
                           public desktop::platform::PermissionProbe,
                           public desktop::platform::Workspace,
                           public desktop::platform::LoginItemService {
 public:
  explicit FakePlatform(FakePlatformScript script);

  desktop::platform::Platform Get();
  // Every call so far, in order ("request accessibility", "open-url ...").
  std::vector<std::string> Calls() const;

  Result<desktop::platform::Bundle> Main() override;
  Result<desktop::platform::Bundle> Load(const std::string& path) override;

  Result<bool> ScreenCaptureGranted() override;
  Result<bool> AccessibilityTrusted() override;
  Result<bool> ListenEventGranted() override;
  Status RequestScreenCapture() override;
  Status RequestAccessibility() override;
  Status RequestListenEvent() override;

  Status OpenURL(const std::string& url) override;
  void OpenApplication(const std::string& path, bool activates, std::function<void(Status)> done) override;

  Result<int> State() override;
  Status Register() override;
  Status Unregister() override;
  void UnregisterAsync(std::function<void(Status)> done) override;
  Status OpenSystemSettingsLoginItems() override;

 private:
  void Note(std::string call);

  mutable std::mutex mu_;
  FakePlatformScript script_;
  std::vector<std::string> calls_;
  std::string loginItemFor_;
};

}  // namespace hv::testing
