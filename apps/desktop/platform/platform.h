// What the two login-item helpers need of the system: their application
// bundle, the privacy-permission checks and requests, the workspace, and
// the login-item service. On macOS these are the system frameworks; this
// build reads bundles for real and answers ErrUnsupported for the rest.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::desktop::platform {

inline const Sentinel ErrUnsupported{"unsupported on this system"};

// An application bundle: the folder "<Name>.app" and the string entries of
// its Contents/Info.plist.
struct Bundle {
  std::string path;
  std::map<std::string, std::string> info;

  // The string value of an Info.plist key; none when absent or not a
  // string.
  std::optional<std::string> InfoString(const std::string& key) const;
  std::optional<std::string> Identifier() const { return InfoString("CFBundleIdentifier"); }
};

class Bundles {
 public:
  virtual ~Bundles() = default;
  // The bundle this program runs from: the nearest "*.app" folder above
  // the executable, or the executable's own folder (with no information)
  // when it is in none.
  virtual Result<Bundle> Main() = 0;
  // The bundle at `path`; an error when there is no folder there or its
  // information cannot be read.
  virtual Result<Bundle> Load(const std::string& path) = 0;
};

// The privacy checks. The preflights never prompt; the requests may show
// the system's prompt and do not wait for the person's answer.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual Result<bool> ScreenCaptureGranted() = 0;
  virtual Result<bool> AccessibilityTrusted() = 0;
  virtual Result<bool> ListenEventGranted() = 0;
  virtual Status RequestScreenCapture() = 0;
  // The trust check with its prompt option on.
  virtual Status RequestAccessibility() = 0;
  virtual Status RequestListenEvent() = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URL (a System Settings pane); an error when it could not.
  virtual Status OpenURL(const std::string& url) = 0;
  // Opens the application at `path`, taking focus only when `activates`;
  // `done` is called once, possibly on another thread, with the outcome.
  virtual void OpenApplication(const std::string& path, bool activates,
                               std::function<void(Status)> done) = 0;
};

// The login-item service for one helper's bundle identifier.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // The registration state: 0 not registered, 1 enabled, 2 requires
  // approval, 3 not found; other values are possible.
  virtual Result<int> State() = 0;
  virtual Status Register() = 0;
  virtual Status Unregister() = 0;
  // `done` is called once, possibly on another thread.
  virtual void UnregisterAsync(std::function<void(Status)> done) = 0;
  virtual Status OpenSystemSettingsLoginItems() = 0;
};

// The system's facilities; each lives as long as the process.
struct Platform {
  Bundles* bundles = nullptr;
  PermissionProbe* probe = nullptr;
  Workspace* workspace = nullptr;
  // The login-item service for a bundle identifier.
  std::function<LoginItemService*(const std::string& bundleId)> loginItem;
};

// How both helpers report a failure: "Havelo Remote: ", the error's text
// and a newline on `err`. Returns the exit status, 1.
int Fail(std::ostream& err, const Error& e);

// This system's facilities.
Platform SystemPlatform();

// Reads the string entries of the top-level dictionary of an XML property
// list; entries of other types are skipped.
Result<std::map<std::string, std::string>> ParseInfoPlist(std::string_view xml);

// The bundle at `path`, as Bundles::Load.
Result<Bundle> LoadBundle(const std::string& path);
// The bundle found from an executable's path, as Bundles::Main does.
Result<Bundle> BundleOfExecutable(const std::string& exePath);

}  // namespace hv::desktop::platform
