#include "platform/util/base64.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"admin:s3cret", "YWRtaW46czNjcmV0"},
      {std::string_view("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want) << in;
  }
}

}  // namespace
}  // namespace mirt::util
