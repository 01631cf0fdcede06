#include "testing/fake-platform/fake_platform.h"

#include <fstream>
#include <thread>

namespace hv::testing {

namespace platform = desktop::platform;

FakePlatform::FakePlatform(FakePlatformScript script) : script_(std::move(script)) {}

platform::Platform FakePlatform::Get() {
  platform::Platform p;
  p.bundles = this;
  p.probe = this;
  p.workspace = this;
  p.loginItem = [this](const std::string& id) -> platform::LoginItemService* {
    Note("login-item " + id);
    return this;
  };
  return p;
}

std::vector<std::string> FakePlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakePlatform::Note(std::string call) {
  std::lock_guard lock(mu_);
  if (!script_.log.empty()) {
    std::ofstream(script_.log, std::ios::app) << call << "\n";
  }
  calls_.push_back(std::move(call));
}

Result<platform::Bundle> FakePlatform::Main() {
  if (script_.mainBundle.empty()) return platform::SystemPlatform().bundles->Main();
  return platform::LoadBundle(script_.mainBundle);
}

Result<platform::Bundle> FakePlatform::Load(const std::string& path) { return platform::LoadBundle(path); }

Result<bool> FakePlatform::ScreenCaptureGranted() { return script_.screenCapture; }
Result<bool> FakePlatform::AccessibilityTrusted() { return script_.accessibility; }
Result<bool> FakePlatform::ListenEventGranted() { return script_.listenEvent; }

Status FakePlatform::RequestScreenCapture() {
  Note("request screen-capture");
  return Ok();
}
Status FakePlatform::RequestAccessibility() {
  Note("request accessibility prompt");
  return Ok();
}
Status FakePlatform::RequestListenEvent() {
  Note("request listen-event");
  return Ok();
}

Status FakePlatform::OpenURL(const std::string& url) {
  Note("open-url " + url);
  if (!script_.paneOpens) return New("the pane did not open");
  return Ok();
}

void FakePlatform::OpenApplication(const std::string& path, bool activates,
                                   std::function<void(Status)> done) {
  Note("open-app " + path + (activates ? " activates" : " in the background"));
  Status result = script_.openError.empty() ? Ok() : Status(New(script_.openError));
  // The system answers on a queue of its own.
  std::thread([done = std::move(done), result] { done(result); }).detach();
}

Result<int> FakePlatform::State() {
  std::lock_guard lock(mu_);
  return script_.state;
}

Status FakePlatform::Register() {
  Note("register");
  std::lock_guard lock(mu_);
  if (!script_.registerError.empty()) return New(script_.registerError);
  script_.state = script_.stateAfterRegister;
  return Ok();
}

Status FakePlatform::Unregister() {
  Note("unregister");
  std::lock_guard lock(mu_);
  if (!script_.unregisterError.empty()) return New(script_.unregisterError);
  script_.state = script_.stateAfterUnregister;
  return Ok();
}

void FakePlatform::UnregisterAsync(std::function<void(Status)> done) {
  Note("unregister async");
  Status result = Ok();
  {
    std::lock_guard lock(mu_);
    if (!script_.unregisterError.empty()) {
      result = New(script_.unregisterError);
    } else {
      script_.state = script_.stateAfterUnregister;
    }
  }
  std::thread([done = std::move(done), result] { done(result); }).detach();
}

Status FakePlatform::OpenSystemSettingsLoginItems() {
  Note("open-login-items-settings");
  std::lock_guard lock(mu_);
  if (script_.stateAfterSettings >= 0) script_.state = script_.stateAfterSettings;
  return Ok();
}

}  // namespace hv::testing
