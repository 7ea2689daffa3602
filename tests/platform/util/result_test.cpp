/*
 * Checks that joining errors keeps the single causes only when there are several, and that a
 * Result holds either a value or an error.
 */
#include "platform/util/result.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

TEST(ErrorTest, JoinKeepsCausesOnlyForSeveral) {
  const Error one = Error::Join({Error("a")}, "; ");
  EXPECT_EQ(one.text(), "a");
  EXPECT_TRUE(one.causes().empty());

  const Error two = Error::Join({Error("a"), Error("b")}, "; ");
  EXPECT_EQ(two.text(), "a; b");
  // The size must be right before causes() is indexed below.
  ASSERT_EQ(two.causes().size(), 2u);
  EXPECT_EQ(two.causes()[1].text(), "b");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
  Status fine = Ok();
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace mirt::util
