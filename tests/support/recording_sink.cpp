/*
 * Appends what a logger writes to a string the test holds, or refuses the write with the reason
 * the test set. The sink keeps only a reference, so the test can switch failures on and off
 * between writes.
 */
#include "support/recording_sink.h"

namespace mirt::test_support {
namespace {

class RecordingSink final : public log::Sink {
 public:
  explicit RecordingSink(SinkRecord& record) : record_(record) {}

  util::Status Write(std::string_view bytes) override {
    if (record_.fail_with) return util::Error(*record_.fail_with);
    record_.text += bytes;
    return util::Ok();
  }
  util::Status Sync() override {
    ++record_.syncs;
    return util::Ok();
  }

 private:
  SinkRecord& record_;
};

}  // namespace

std::vector<std::string> SinkRecord::Lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // An unfinished last line counts too: "a\nb" gives "a" and "b", while "a\n" gives only "a".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::unique_ptr<log::Sink> RecordTo(SinkRecord& record) {
  return std::make_unique<RecordingSink>(record);
}

}  // namespace mirt::test_support
