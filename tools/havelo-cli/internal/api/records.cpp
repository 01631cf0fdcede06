/*
 * Flattens the organization entries of a decoded answer into a list of ids, without removing
 * duplicates.
 */
#include "tools/havelo-cli/internal/api/records.h"

namespace hv::cli::api {

std::vector<std::string> Me::OrgIDs() const {
  std::vector<std::string> ids;
  for (const auto& org : Orgs) {
    if (!org.OrgID.empty()) {
      ids.push_back(org.OrgID);
    } else if (!org.ID.empty()) {
      ids.push_back(org.ID);
    }
  }
  return ids;
}

}  // namespace hv::cli::api
