#include "platform/config/file_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mirt::config {
namespace {

TEST(FileExtensionTest, ScansBackToTheFirstDotOrSlash) {
  struct Case {
    const char* path;
    const char* extension;
  };
  for (const Case& c :
       {Case{"conf/exporter.yml", ".yml"}, Case{"exporter.d/config", ""}, Case{"config", ""},
        Case{".toml", ".toml"}, Case{"config.TOML", ".TOML"}, Case{"a.tar.gz", ".gz"},
        Case{"./conf//x.json", ".json"}, Case{"conf.d/", ""}, Case{"x.", "."}, Case{"", ""}}) {
    EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
  }
}

TEST(FindParserTest, KnowsTheFourExtensionsExactly) {
  EXPECT_EQ(FindParser(".yml"), FindParser(".yaml"));
  EXPECT_NE(FindParser(".json"), nullptr);
  EXPECT_NE(FindParser(".toml"), FindParser(".json"));
  for (const char* unknown : {"", ".TOML", ".Json", "toml", ".ini"}) {
    EXPECT_EQ(FindParser(unknown), nullptr) << unknown;
  }
}

class LoadFileTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) { temp_.Write(name, content); }
  static std::string ErrorText(const std::variant<Block, UnsupportedExtension, util::Error>& r) {
    const util::Error* error = std::get_if<util::Error>(&r);
    return error ? error->text() : "(no error)";
  }

  test_support::TempDir temp_{"config_file"};
  const std::string dir_ = temp_.path();
};

TEST_F(LoadFileTest, ReadsFromTheCleanedPath) {
  Write("conf/exporter.toml", "listen = ':9100'\n");
  auto result = LoadFile(dir_ + "/./conf//exporter.toml");
  ASSERT_TRUE(std::holds_alternative<Block>(result)) << ErrorText(result);
  EXPECT_EQ(ToJson(std::get<Block>(result)), R"({"listen":":9100"})");
}

TEST_F(LoadFileTest, ReportsTheExtensionBeforeTouchingTheFile) {
  for (const char* name : {"config.TOML", "config", "exporter.d/config"}) {
    auto result = LoadFile(dir_ + "/" + name);  // none of them exists
    ASSERT_TRUE(std::holds_alternative<UnsupportedExtension>(result)) << name;
    EXPECT_EQ(std::get<UnsupportedExtension>(result).extension, FileExtension(name));
  }
}

TEST_F(LoadFileTest, FailuresNameTheCleanedPathAndTheReason) {
  EXPECT_EQ(ErrorText(LoadFile(dir_ + "//missing.toml")),
            "open " + dir_ + "/missing.toml: no such file or directory");
  std::filesystem::create_directory(dir_ + "/dir.yaml");
  EXPECT_EQ(ErrorText(LoadFile(dir_ + "//dir.yaml")), "read " + dir_ + "/dir.yaml: is a directory");
  Write("bad.json", "{\"listen\": }");
  EXPECT_EQ(ErrorText(LoadFile(dir_ + "//bad.json"))
                .rfind(dir_ + "/bad.json: json: line 1, column 12: ", 0),
            0u)
      << ErrorText(LoadFile(dir_ + "/bad.json"));
  if (geteuid() != 0) {  // root reads anything
    Write("locked.yml", "a: 1\n");
    chmod((dir_ + "/locked.yml").c_str(), 0);
    EXPECT_EQ(ErrorText(LoadFile(dir_ + "/locked.yml")),
              "open " + dir_ + "/locked.yml: permission denied");
  }
}

}  // namespace
}  // namespace mirt::config
