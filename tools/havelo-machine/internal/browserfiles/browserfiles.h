// One small file request confined to one folder: list the folder's
// entries, read one small file, or create one new small file. Its only
// guard is confinement: every name is resolved beneath the folder, and a
// name, ".." or symbolic link that would leave it fails. There is one
// error, with no detail, whatever went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"

namespace hv::machine::browserfiles {

inline const Sentinel ErrFolderActionRefused{"folder_action_refused"};

// At most this much of the input is read.
inline constexpr size_t kMaxRequestBytes = 400000;
// A listing of more entries is refused.
inline constexpr size_t kMaxListEntries = 100;
// A file read or written holds at most this many bytes.
inline constexpr size_t kMaxFileBytes = 262144;

struct Request {
  std::string root;    // the folder, absolute or relative to the working folder
  std::string action;  // "list", "read" or "write"
  std::string path;    // relative to root; "." is the folder itself
  std::string base64;  // "write": the content, standard base64 with "=" fill

  static constexpr auto JsonFields() {
    return json::Fields(json::F("root", &Request::root), json::F("action", &Request::action),
                           json::F("path", &Request::path), json::F("base64", &Request::base64));
  }
};

// Reads one Request from the descriptor `input` (keys in any case, none
// other than Request's; no more than kMaxRequestBytes, and nothing after
// the first value), carries it out and writes the answer as one JSON
// document and a line feed to `output`. On any failure nothing is written
// and the error is ErrFolderActionRefused.
Status Run(int input, int output);

// Carries out one request. The answer: "list" an array of
// {"name","directory","symlink"} in the order the folder yields them;
// "read" {"base64","size"}; "write" {"size","created":true}. A write never
// replaces an existing entry and needs the parent folder to exist.
Result<json::Value> Apply(const Request& request);

}  // namespace hv::machine::browserfiles
