#include "wire/agentd/methods.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace hv::wire::agentd {
namespace {

// A name published twice would be registered twice and stop the daemon.
TEST(Methods, NamesAreDistinct) {
  const std::set<std::string_view> names(kMethods.begin(), kMethods.end());
  EXPECT_EQ(names.size(), kMethods.size());
  EXPECT_FALSE(names.contains(""));
}

}  // namespace
}  // namespace hv::wire::agentd
