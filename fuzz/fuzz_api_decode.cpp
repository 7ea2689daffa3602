// Decoding the media server's answers: the first byte picks the record (or none, which only
// checks the syntax), the rest is the answer's body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/request.h"
#include "api/response_lists.h"
#include "api/response_push.h"
#include "api/response_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      mirt::api::ResponseList record;
      (void)mirt::api::Decode(body, &record);
      break;
    }
    case 1: {
      mirt::api::ResponsePushStatus record;
      (void)mirt::api::Decode(body, &record);
      break;
    }
    case 2: {
      mirt::api::ResponseStats record;
      (void)mirt::api::Decode(body, &record);
      break;
    }
    default:
      (void)mirt::api::Decode(body, nullptr);
  }
  return 0;
}
