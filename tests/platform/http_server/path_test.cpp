/*
 * Checks path cleaning, percent-decoding and percent-encoding as plain string functions, with no
 * server running.
 */
#include "platform/http_server/path.h"

#include <gtest/gtest.h>

namespace mirt::http_server {
namespace {

// The last character decides about the slash: /metrics/./ gives /metrics/, but /metrics/. gives
// /metrics.
TEST(CleanPathTest, CleansLikeGoKeepingTheTrailingSlash) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/../../metrics", "/metrics"},
      {"/a/b/../../metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..a/b.", "/..a/b."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
}

TEST(UnescapePathTest, DecodesAndRejectsMalformedEscapes) {
  // A plus sign stays as it is, since it stands for a space only in form data.
  EXPECT_EQ(UnescapePath("/a%20b%2Fc+d%c3%A9"), "/a b/c+d\xc3\xa9");
  for (const char* bad : {"/%", "/%2", "/%zz", "/%2g"}) {
    EXPECT_FALSE(UnescapePath(bad).has_value()) << bad;
  }
}

TEST(EscapePathTest, EscapesWhatCannotStandInAPath) {
  // Works byte by byte: the two bytes of é become %C3%A9. A raw ? would start the query.
  EXPECT_EQ(EscapePath("/a b/c?d%e/\xc3\xa9/x:y@z;k=v,w&$+~"),
            "/a%20b/c%3Fd%25e/%C3%A9/x:y@z;k=v,w&$+~");
}

}  // namespace
}  // namespace mirt::http_server
