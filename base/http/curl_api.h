// The libcurl functions this package calls, looked up in the library the
// first time a process needs one. A program that never makes a request or
// parses a URL (most runs of a command-line tool) then does not load
// libcurl and the thirty-odd libraries it pulls in, which on a small
// machine cost more start-up time than the rest of the program.
// Private to base/http.
#pragma once

#include <curl/curl.h>

#include "base/error/error.h"

namespace hv::http::detail {

struct CurlAPI {
  // Each member has the type of the libcurl function of the same name
  // after "curl_".
#define HV_CURL_FN(name) decltype(&::curl_##name) name = nullptr
  HV_CURL_FN(global_init);
  HV_CURL_FN(easy_init);
  HV_CURL_FN(easy_cleanup);
  HV_CURL_FN(easy_reset);
  HV_CURL_FN(easy_setopt);
  HV_CURL_FN(easy_getinfo);
  HV_CURL_FN(easy_strerror);
  HV_CURL_FN(multi_init);
  HV_CURL_FN(multi_cleanup);
  HV_CURL_FN(multi_add_handle);
  HV_CURL_FN(multi_remove_handle);
  HV_CURL_FN(multi_perform);
  HV_CURL_FN(multi_poll);
  HV_CURL_FN(multi_wakeup);
  HV_CURL_FN(multi_info_read);
  HV_CURL_FN(share_init);
  HV_CURL_FN(share_setopt);
  HV_CURL_FN(share_cleanup);
  HV_CURL_FN(slist_append);
  HV_CURL_FN(slist_free_all);
  HV_CURL_FN(url);
  HV_CURL_FN(url_set);
  HV_CURL_FN(url_get);
  HV_CURL_FN(url_cleanup);
  HV_CURL_FN(url_strerror);
  HV_CURL_FN(free);
#undef HV_CURL_FN
};

// Loads libcurl and initialises it, once per process; later calls give the
// same answer. An error when the library or one of its functions is
// missing.
Result<const CurlAPI*> LoadCurl();

// The functions, for code that runs only after a LoadCurl that succeeded
// (a handle exists, or the caller loaded them first).
const CurlAPI& Curl();

}  // namespace hv::http::detail
