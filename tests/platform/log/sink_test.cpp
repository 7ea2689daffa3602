/*
 * Checks how paths and file URLs are turned into log destinations, and what is reported when that
 * fails. The tests pass lists of paths to one opening function and look either at the exact error
 * text or at the files that were written. Failures are compared in full, because the text has to
 * name the path as it was given.
 */
#include "platform/log/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace mirt::log {
namespace {

using test_support::ReadFile;

TEST(SinkTest, OpenFailuresNameThePathAndTheReason) {
  // Pairs of a path and its whole error text. Schemes are compared in lower case, so FTP is
  // reported as "ftp", and the real newline in the last path is shown escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent-mirt-dir/app.log",
       R"(couldn't open sink "/nonexistent-mirt-dir/app.log": open /nonexistent-mirt-dir/app.log: )"
       "no such file or directory"},
      {"ftp://example.com/app.log",
       R"(couldn't open sink "ftp://example.com/app.log": no sink found for scheme "ftp")"},
      {"FTP://x/y", R"(couldn't open sink "FTP://x/y": no sink found for scheme "ftp")"},
      {"file://user:pw@/tmp/a.log", R"(couldn't open sink "file://user:pw@/tmp/a.log": )"
                                    "user and password not allowed with file URLs: got "
                                    "file://user:pw@/tmp/a.log"},
      {"file:///tmp/a.log#x", R"(couldn't open sink "file:///tmp/a.log#x": )"
                              "fragments not allowed with file URLs: got file:///tmp/a.log#x"},
      {"/tmp/a.log?rotate=1", R"(couldn't open sink "/tmp/a.log?rotate=1": )"
                              "query parameters not allowed with file URLs: got "
                              "/tmp/a.log?rotate=1"},
      {"file://localhost:99/tmp/a.log", R"(couldn't open sink "file://localhost:99/tmp/a.log": )"
                                        "ports not allowed with file URLs: got "
                                        "file://localhost:99/tmp/a.log"},
      {"file://logs.example/a.log", R"(couldn't open sink "file://logs.example/a.log": )"
                                    "file URLs must leave host empty or use localhost: got "
                                    "file://logs.example/a.log"},
      {"a%zz.log",
       R"(couldn't open sink "a%zz.log": can't parse "a%zz.log" as a URL: invalid URL escape "%zz")"},
      {"a\nb", R"(couldn't open sink "a\nb": can't parse "a\nb" as a URL: )"
               "invalid control character in URL"},
  };
  for (const auto& [path, want] : cases) {
    const util::Result<SinkList> sinks = OpenSinks({path});
    ASSERT_FALSE(sinks.ok()) << path;
    EXPECT_EQ(sinks.error().text(), want);
    // A single failure is returned as it is, without a list of causes; the next test covers the
    // joined form.
    EXPECT_TRUE(sinks.error().causes().empty());
  }
}

TEST(SinkTest, AllPathsAreTriedAndFailuresJoined) {
  const test_support::TempDir temp("mirt-sink");
  const std::string& dir = temp.path();
  // The good path stands between two bad ones. The call fails as a whole although that path can be
  // opened, and the last path is still tried after the first has failed.
  const util::Result<SinkList> sinks =
      OpenSinks({"/nonexistent-mirt-dir/a.log", dir + "/ok.log", "ftp://x/b.log"});
  ASSERT_FALSE(sinks.ok());
  const std::string first =
      R"(couldn't open sink "/nonexistent-mirt-dir/a.log": open /nonexistent-mirt-dir/a.log: )"
      "no such file or directory";
  const std::string second =
      R"(couldn't open sink "ftp://x/b.log": no sink found for scheme "ftp")";
  EXPECT_EQ(sinks.error().text(), first + "; " + second);
  // The causes keep the order of the paths, and each has the text it would have had alone.
  ASSERT_EQ(sinks.error().causes().size(), 2u);
  EXPECT_EQ(sinks.error().causes()[0].text(), first);
  EXPECT_EQ(sinks.error().causes()[1].text(), second);
}

TEST(SinkTest, FilesAreCreatedAppendedAndUrlDecoded) {
  const test_support::TempDir temp("mirt-sink");
  const std::string& dir = temp.path();
  const std::string plain = dir + "/app log.txt";  // a blank needs no escaping
  { std::ofstream(plain) << "kept\n"; }
  // Fixes the permissions a new file gets, whatever mask the tests are run with. The old mask is
  // put back before the first assertion, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  util::Result<SinkList> sinks =
      OpenSinks({plain, "file://" + dir + "/url%20log.txt", "file://localhost" + dir + "/host.txt",
                 "stdout", "stderr"});
  ::umask(old_mask);
  ASSERT_TRUE(sinks.ok()) << sinks.error().text();
  ASSERT_EQ(sinks->size(), 5u);
  // Just the three files are written to; the standard streams at the end of the list are only
  // opened.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*sinks)[i]->Write("line\n").ok());
    EXPECT_TRUE((*sinks)[i]->Sync().ok());
  }
  // The line that was there before is kept, so an existing file is appended to and not truncated.
  EXPECT_EQ(ReadFile(plain), "kept\nline\n");
  EXPECT_EQ(ReadFile(dir + "/url log.txt"), "line\n");
  EXPECT_EQ(ReadFile(dir + "/host.txt"), "line\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/host.txt").c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace mirt::log
