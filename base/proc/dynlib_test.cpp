/*
 * Runs LibraryLookup against the C library and against a name that does not exist, checking that
 * the first error sticks.
 */
#include "base/proc/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hv::proc {
namespace {

TEST(LibraryLookup, FindsFunctionsAndKeepsTheFirstFailure) {
  LibraryLookup libc("libc.so.6");
  decltype(&::strlen) length = nullptr;
  libc.Find(length, "strlen");
  ASSERT_EQ(libc.Error(), "");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);

  decltype(&::strlen) missing = nullptr;
  libc.Find(missing, "hv_no_such_function");
  EXPECT_EQ(libc.Error(), "libc.so.6 has no hv_no_such_function");
  // After a failure nothing more is looked up.
  decltype(&::strlen) later = nullptr;
  libc.Find(later, "strlen");
  EXPECT_EQ(later, nullptr);
  EXPECT_EQ(libc.Error(), "libc.so.6 has no hv_no_such_function");
}

TEST(LibraryLookup, MissingLibraryIsAnErrorNotACrash) {
  LibraryLookup none("libhv-no-such-library.so.0");
  EXPECT_TRUE(none.Error().starts_with("cannot load libhv-no-such-library.so.0: ")) << none.Error();
  decltype(&::strlen) fn = nullptr;
  // In glibc a null handle means the default search, where dlsym would find strlen; fn stays null
  // because Find returns early on the kept error.
  none.Find(fn, "strlen");
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace hv::proc
