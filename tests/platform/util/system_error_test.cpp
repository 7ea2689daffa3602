/*
 * Checks that SystemErrorText gives the system's message with its first letter in lower case,
 * unless the message begins with an acronym, as RFS does.
 */
#include "platform/util/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace mirt::util {
namespace {

TEST(SystemErrorTextTest, StartsInLowerCaseButKeepsAnAcronym) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "no such file or directory"},
      {EADDRINUSE, "address already in use"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(SystemErrorText(code), text) << code;
}

}  // namespace
}  // namespace mirt::util
