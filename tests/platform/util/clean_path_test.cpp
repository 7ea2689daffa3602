/*
 * Checks that CleanPath shortens a path by its text alone, with a single dot standing for an empty
 * result.
 */
#include "platform/util/clean_path.h"

#include <gtest/gtest.h>

namespace mirt::util {
namespace {

TEST(CleanPathTest, ProcessesLexically) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // At the root a .. is dropped, while a relative path keeps what it cannot resolve: in a/../../b
  // the first .. removes a and the second stays.
  for (const Case& c :
       {Case{"", "."}, Case{".", "."}, Case{"./conf//exporter.toml", "conf/exporter.toml"},
        Case{"///a//b/./c/", "/a/b/c"}, Case{"a/", "a"}, Case{"/", "/"}, Case{"a/..", "."},
        Case{"a/../../b", "../b"}, Case{"../../x", "../../x"}, Case{"../a/..", ".."},
        Case{"/../a", "/a"}, Case{"/a/b/../../..", "/"}, Case{"a/./b/../c", "a/c"},
        Case{"..a/b..", "..a/b.."}}) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
}

}  // namespace
}  // namespace mirt::util
