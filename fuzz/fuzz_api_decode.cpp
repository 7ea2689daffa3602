// Decoding the media server's answers: the first byte picks the record (or none, which only
// checks the syntax), the rest is the answer's body. Every decoded text must be valid UTF-8,
// a start request made of a decoded push must be written as JSON that reads back, and an
// error text stays short whatever the body holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"
#include "platform/util/result.h"

namespace {

// Well-formed UTF-8 by the Unicode standard's table of byte sequences; written here apart
// from the code under test.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckText(const std::string& text) { Check(IsValidUtf8(text)); }

// Error texts quote a few dozen bytes of the body at most.
void CheckError(const mirt::util::Status& status) {
  if (!status.ok()) Check(status.error().text().size() <= 160);
}

void CheckRecord(const mirt::api::ResponseList& record) {
  CheckText(record.Message);
  if (record.Data) {
    for (const std::string& name : *record.Data) CheckText(name);
  }
}

void CheckRecord(const mirt::api::ResponseStats& record) {
  CheckText(record.Message);
  if (record.Data) {
    for (const std::string* text :
         {&record.Data->CreatedTime, &record.Data->LastRecvTime, &record.Data->LastSentTime,
          &record.Data->LastUpdatedTime, &record.Data->MaxTotalConnectionTime}) {
      CheckText(*text);
    }
  }
}

void CheckRecord(const mirt::api::ResponsePushStatus& record) {
  CheckText(record.Message);
  if (!record.Data) return;
  for (const std::optional<mirt::api::ResponsePushData>& push : *record.Data) {
    if (!push) continue;
    for (const std::string* text :
         {&push->VHost, &push->App, &push->ID, &push->State, &push->Protocol, &push->URL,
          &push->StreamKey, &push->CreatedTime, &push->FinishedTime, &push->StartTime}) {
      CheckText(*text);
    }
    if (push->Stream) CheckText(push->Stream->Name);

    // The start request for the same push is JSON that reads back.
    mirt::api::ResponsePushStart start;
    start.ID = push->ID;
    start.Stream = push->Stream;
    start.Protocol = push->Protocol;
    start.URL = push->URL;
    start.StreamKey = push->StreamKey;
    const std::string json = mirt::api::ToJson(start);
    Check(IsValidUtf8(json));
    Check(static_cast<bool>(mirt::api::Decode(json, nullptr)));
    Check(static_cast<bool>(
        mirt::api::Decode(mirt::api::ToJson(mirt::api::idJSON{push->ID}), nullptr)));
  }
}

template <typename R>
void DecodeInto(std::string_view body) {
  R record;
  CheckError(mirt::api::Decode(body, &record));
  CheckRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      DecodeInto<mirt::api::ResponseList>(body);
      break;
    case 1:
      DecodeInto<mirt::api::ResponsePushStatus>(body);
      break;
    case 2:
      DecodeInto<mirt::api::ResponseStats>(body);
      break;
    default:
      CheckError(mirt::api::Decode(body, nullptr));
  }
  return 0;
}
