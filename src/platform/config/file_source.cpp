/*
 * Loads a configuration file into a Block, choosing the parser by the file's extension. LoadFile
 * settles the parser before touching the disk, then reads the whole file and parses it. Its three
 * outcomes stay distinct: a block, an extension without a parser, or an error naming the path.
 */
#include "platform/config/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/config/json_parser.h"
#include "platform/config/toml_parser.h"
#include "platform/config/yaml_parser.h"
#include "platform/util/clean_path.h"
#include "platform/util/system_error.h"
#include "platform/util/unique_fd.h"

namespace mirt::config {

// Extensions include the dot and match byte for byte, so ".YAML" finds no parser.
const std::array<std::pair<std::string_view, Parser>, 4> configExtParser = {{
    {".json", &ParseJson},
    {".toml", &ParseToml},
    {".yaml", &ParseYaml},
    {".yml", &ParseYaml},
}};

Parser FindParser(std::string_view extension) {
  for (const auto& [known, parser] : configExtParser) {
    if (known == extension) return parser;
  }
  return nullptr;
}

std::string_view FileExtension(std::string_view path) {
  // The scan stops at the last slash, so "/etc/app.d/conf" has no extension, while "a.tar.gz"
  // gives ".gz". The result views the caller's path.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

util::Result<std::string> ReadFile(const std::string& path) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return util::Error("open " + path + ": " + util::SystemErrorText(errno));
  std::string content;
  struct stat info;
  // The size is only a hint for reserving; if it is zero or unavailable, the loop still reads to
  // the end.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is retried.
      if (errno == EINTR) continue;
      return util::Error("read " + path + ": " + util::SystemErrorText(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::variant<Block, UnsupportedExtension, util::Error> LoadFile(std::string_view path) {
  std::string_view extension = FileExtension(path);
  Parser parser = FindParser(extension);
  if (parser == nullptr) return UnsupportedExtension{std::string(extension)};
  std::string clean = util::CleanPath(path);
  util::Result<std::string> content = ReadFile(clean);
  if (!content) return content.error();
  util::Result<Block> block = parser(*content);
  // ReadFile's errors already carry the path; parser errors get it here.
  if (!block) return util::Error(clean + ": " + block.error().text());
  return std::move(block).value();
}

}  // namespace mirt::config
