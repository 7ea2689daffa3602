// A log destination that keeps what it is given, for tests that read a logger's output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/sink.h"

namespace mirt::test_support {

// What a RecordingSink received. The test owns it; it must outlive the loggers writing to it.
// Read it only when no logger is writing (the sink is called under its group's lock).
struct SinkRecord {
  std::string text;
  int syncs = 0;
  // When set, writes fail with this reason and keep nothing.
  std::optional<std::string> fail_with;

  // `text` split after each newline, the newlines dropped.
  std::vector<std::string> Lines() const;
};

std::unique_ptr<log::Sink> RecordTo(SinkRecord& record);

}  // namespace mirt::test_support
