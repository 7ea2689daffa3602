// A folder of its own for a test's files.
#pragma once

#include <string>
#include <string_view>

namespace mirt::test_support {

// A new folder below GoogleTest's temporary folder, removed with all it holds when the object
// goes. A folder that cannot be made fails the test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "mirt");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `bytes` to `name` below the folder, making the folders it names; returns the
  // file's path.
  std::string Write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// The bytes of the file at `path`; the empty text when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace mirt::test_support
