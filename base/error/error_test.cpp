#include "base/error/error.h"

#include <gtest/gtest.h>

#include "base/fmt/fmt.h"

namespace hv {
namespace {

inline const Sentinel ErrThing{"thing went wrong"};
inline const Sentinel ErrOther{"other"};
// Same text as ErrThing: a sentinel is its address, never its text.
inline const Sentinel ErrThingTwin{"thing went wrong"};

struct Payload {
  int code;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("half of %d: %w", v, ErrThing);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = HV_TRY(Half(v));
  return HV_TRY(Half(h));
}

Status Check(int v) {
  HV_TRY(Quarter(v));
  return Ok();
}

TEST(Error, ChainIdentityAndText) {
  Error e = Errorf("outer: %w", Errorf("middle: %w", ErrThing));
  EXPECT_EQ(e.Message(), "outer: middle: thing went wrong");
  EXPECT_TRUE(Is(e, ErrThing));
  EXPECT_FALSE(Is(e, ErrOther));
  EXPECT_FALSE(Is(e, ErrThingTwin));
  EXPECT_FALSE(IsExactly(Error(ErrThing), ErrThingTwin));
  EXPECT_FALSE(IsExactly(e, ErrThing));
  EXPECT_TRUE(IsExactly(Error(ErrThing), ErrThing));
  // %v keeps the text but not the identity.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrThing), ErrThing));
}

TEST(Error, PayloadFoundThroughChain) {
  Error inner = New("http 500").WithPayload(Payload{500});
  Error outer = Errorf("call: %w", inner);
  ASSERT_NE(As<Payload>(outer), nullptr);
  EXPECT_EQ(As<Payload>(outer)->code, 500);
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "half of 3: thing went wrong");
  EXPECT_TRUE(Is(r.error(), ErrThing));
  EXPECT_TRUE(Check(4));
  EXPECT_FALSE(Check(2));
  Result<int> fromSentinel = ErrOther;
  EXPECT_TRUE(IsExactly(fromSentinel.error(), ErrOther));
}

}  // namespace
}  // namespace hv
