// mirt-config-keys: the configuration table as the checks of the documentation and the
// shipped configurations see it.
//
//   mirt-config-keys           every key path the exporter reads, one a line
//                              ("api.tls.ca_file", "log.InitialFields.*",
//                              "probe.modules.*.api.url")
//   mirt-config-keys FILE...   each file decoded by the table as start-up decodes it; its
//                              problems go to standard output, and the status is 1 if any
#include <cstdio>
#include <string>
#include <variant>

#include "exporter/config_data.h"
#include "platform/config/decode.h"
#include "platform/config/file_source.h"

namespace {

using mirt::config::Block;

// The file's problems in the exporter's own words, or "" when it decodes.
std::string Problems(const char* path) {
  auto loaded = mirt::config::LoadFile(path);
  if (const auto* unsupported = std::get_if<mirt::config::UnsupportedExtension>(&loaded)) {
    return "unsupported file extention: " + unsupported->extension;
  }
  if (const auto* error = std::get_if<mirt::util::Error>(&loaded)) return error->text();
  mirt::exporter::configData data;
  const mirt::util::Status status =
      mirt::config::Decode(std::get<Block>(loaded), mirt::exporter::ConfigDataRecord(), data);
  return status ? "" : status.error().text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    for (const std::string& key : mirt::config::KeyPaths(mirt::exporter::ConfigDataRecord())) {
      std::printf("%s\n", key.c_str());
    }
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string problems = Problems(argv[i]);
    if (problems.empty()) continue;
    std::printf("%s: %s\n", argv[i], problems.c_str());
    status = 1;
  }
  return status;
}
