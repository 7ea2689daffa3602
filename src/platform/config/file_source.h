// A configuration file as a source: its extension picks the format, and the file is read
// whole from its lexically cleaned path and parsed into a block.
//
// Thread safety: pure functions apart from reading the file.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/config/parser.h"
#include "platform/config/value.h"
#include "platform/util/result.h"

namespace mirt::config {

// The formats by file extension: ".json", ".toml", ".yaml" and ".yml" (case counts).
extern const std::array<std::pair<std::string_view, Parser>, 4> configExtParser;

// The parser for `extension`, or nullptr when configExtParser has none.
Parser FindParser(std::string_view extension);

// The path's extension: from its last "." to the end, the "." included; empty when a "/"
// comes after the last "." or there is none. The path is taken as written, not cleaned.
std::string_view FileExtension(std::string_view path);

// The whole content of the file at `path`, taken as written. Failures read like
// "open /etc/x/token: permission denied" and never show any of the content.
util::Result<std::string> ReadFile(const std::string& path);

// LoadFile's answer when configExtParser has no parser for the extension; the file was
// not touched.
struct UnsupportedExtension {
  std::string extension;
};

// The file at `path` parsed by the format its extension picks. Failures read like
// "open conf/x.toml: no such file or directory", "read conf: is a directory", or the
// path and the parser's message ("conf/x.yaml: yaml: line 3, column 1: ..."); the path in
// them is the cleaned one.
std::variant<Block, UnsupportedExtension, util::Error> LoadFile(std::string_view path);

}  // namespace mirt::config
