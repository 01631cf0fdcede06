// This system's facilities: bundles are read for real; the privacy checks,
// the workspace and the login-item service are macOS frameworks that this
// system does not have.
#include <unistd.h>

#include <ostream>

#include "apps/desktop/platform/platform.h"
#include "base/fs/fs.h"

namespace hv::desktop::platform {
namespace {

class SystemBundles final : public Bundles {
 public:
  Result<Bundle> Main() override { return BundleOfExecutable(HV_TRY(fs::ReadLink("/proc/self/exe"))); }
  Result<Bundle> Load(const std::string& path) override { return LoadBundle(path); }
};

class NoProbe final : public PermissionProbe {
 public:
  Result<bool> ScreenCaptureGranted() override { return ErrUnsupported; }
  Result<bool> AccessibilityTrusted() override { return ErrUnsupported; }
  Result<bool> ListenEventGranted() override { return ErrUnsupported; }
  Status RequestScreenCapture() override { return ErrUnsupported; }
  Status RequestAccessibility() override { return ErrUnsupported; }
  Status RequestListenEvent() override { return ErrUnsupported; }
};

class NoWorkspace final : public Workspace {
 public:
  Status OpenURL(const std::string&) override { return ErrUnsupported; }
  void OpenApplication(const std::string&, bool, std::function<void(Status)> done) override {
    done(ErrUnsupported);
  }
};

class NoLoginItems final : public LoginItemService {
 public:
  Result<int> State() override { return ErrUnsupported; }
  Status Register() override { return ErrUnsupported; }
  Status Unregister() override { return ErrUnsupported; }
  void UnregisterAsync(std::function<void(Status)> done) override { done(ErrUnsupported); }
  Status OpenSystemSettingsLoginItems() override { return ErrUnsupported; }
};

}  // namespace

int Fail(std::ostream& err, const Error& e) {
  err << "Havelo Remote: " << e.Message() << "\n";
  err.flush();
  return 1;
}

Platform SystemPlatform() {
  static SystemBundles bundles;
  static NoProbe probe;
  static NoWorkspace workspace;
  static NoLoginItems loginItems;
  Platform p;
  p.bundles = &bundles;
  p.probe = &probe;
  p.workspace = &workspace;
  p.loginItem = [](const std::string&) -> LoginItemService* { return &loginItems; };
  return p;
}

}  // namespace hv::desktop::platform
