// The command line: the input split at NUL bytes is the argument list after argument zero,
// read by a parser declaring the exporter's option and one more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/option_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  mirt::util::OptionParser parser("mirt-exporter");
  parser.AddString("c", "config.toml", "path to configuration file");
  parser.AddString("listen", "", "address to listen on");
  const mirt::util::ParsedOptions parsed = parser.Parse(args);
  switch (parsed.outcome) {
    case mirt::util::ParsedOptions::Outcome::kParsed:
      // Every declared option has a value.
      if (parsed.values.count("c") != 1 || parsed.values.count("listen") != 1) __builtin_trap();
      break;
    case mirt::util::ParsedOptions::Outcome::kError:
      if (parsed.message.empty()) __builtin_trap();
      break;
    case mirt::util::ParsedOptions::Outcome::kHelp:
      break;
  }
  (void)parser.Usage();
  return 0;
}
