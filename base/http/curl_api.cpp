#include "base/http/curl_api.h"

#include <mutex>
#include <string>

#include "base/fmt/fmt.h"
#include "base/proc/dynlib.h"

namespace hv::http::detail {
namespace {

// The library's name as the dynamic loader finds it: the major version
// this package is built against.
#ifdef __APPLE__
constexpr const char* kLibrary = "libcurl.4.dylib";
#else
constexpr const char* kLibrary = "libcurl.so.4";
#endif

struct Loaded {
  CurlAPI api;
  std::string error;  // empty when api is complete
};

Loaded Load() {
  Loaded out;
  proc::LibraryLookup lib(kLibrary);
  CurlAPI& a = out.api;
#define HV_CURL_FIND(name) lib.Find(a.name, "curl_" #name)
  HV_CURL_FIND(global_init);
  HV_CURL_FIND(easy_init);
  HV_CURL_FIND(easy_cleanup);
  HV_CURL_FIND(easy_reset);
  HV_CURL_FIND(easy_setopt);
  HV_CURL_FIND(easy_getinfo);
  HV_CURL_FIND(easy_strerror);
  HV_CURL_FIND(multi_init);
  HV_CURL_FIND(multi_cleanup);
  HV_CURL_FIND(multi_add_handle);
  HV_CURL_FIND(multi_remove_handle);
  HV_CURL_FIND(multi_perform);
  HV_CURL_FIND(multi_poll);
  HV_CURL_FIND(multi_wakeup);
  HV_CURL_FIND(multi_info_read);
  HV_CURL_FIND(share_init);
  HV_CURL_FIND(share_setopt);
  HV_CURL_FIND(share_cleanup);
  HV_CURL_FIND(slist_append);
  HV_CURL_FIND(slist_free_all);
  HV_CURL_FIND(url);
  HV_CURL_FIND(url_set);
  HV_CURL_FIND(url_get);
  HV_CURL_FIND(url_cleanup);
  HV_CURL_FIND(url_strerror);
  HV_CURL_FIND(free);
#undef HV_CURL_FIND
  out.error = lib.Error();
  if (out.error.empty() && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.error = Sprintf("%s failed to initialise", kLibrary);
  }
  return out;
}

const Loaded& Once() {
  static std::once_flag once;
  static Loaded* loaded = nullptr;  // never destroyed: handles may outlive statics
  std::call_once(once, [] { loaded = new Loaded(Load()); });
  return *loaded;
}

}  // namespace

Result<const CurlAPI*> LoadCurl() {
  const Loaded& l = Once();
  if (!l.error.empty()) return New(l.error);
  return &l.api;
}

const CurlAPI& Curl() { return Once().api; }

}  // namespace hv::http::detail
