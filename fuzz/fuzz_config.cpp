// Loading the exporter's configuration as start-up does, without files: the first byte picks
// the format (JSON, TOML, YAML, or none), the input up to the first NUL is the document, and
// the lines after it are environment entries ("NAME=value"). The document and the entries
// are merged and decoded by the exporter's own tables; without a document, through
// LoadConfig too, with a logger that writes nowhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exporter/config_data.h"
#include "platform/config/decode.h"
#include "platform/config/environment.h"
#include "platform/config/json_parser.h"
#include "platform/config/merge.h"
#include "platform/config/toml_parser.h"
#include "platform/config/yaml_parser.h"
#include "platform/log/logger.h"

namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view document = input.substr(0, nul);
  const std::string_view environment =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  mirt::config::Block tree;
  mirt::util::Result<mirt::config::Block> parsed = mirt::config::Block();
  switch (data[0] % 4) {
    case 0:
      parsed = mirt::config::ParseJson(document);
      break;
    case 1:
      parsed = mirt::config::ParseToml(document);
      break;
    case 2:
      parsed = mirt::config::ParseYaml(document);
      break;
    default:
      break;
  }
  if (parsed) mirt::config::Merge(tree, std::move(*parsed));
  mirt::config::Merge(
      tree, mirt::config::EnvironmentBlock(Lines(environment), mirt::exporter::kEnvironmentPrefix));

  mirt::exporter::configData config;
  const mirt::util::Status decoded =
      mirt::config::Decode(tree, mirt::exporter::ConfigDataRecord(), config);

  // Without a document, LoadConfig itself sees the same entries, and agrees.
  if (data[0] % 4 == 3) {
    const bool panicked = std::holds_alternative<mirt::log::PanicReport>(
        mirt::exporter::LoadConfig("", Lines(environment), mirt::log::Logger()));
    if (panicked == static_cast<bool>(decoded)) __builtin_trap();
  }
  return 0;
}
