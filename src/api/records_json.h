// The JSON binding of the answer and request records, defined beside each
// record (response_lists.cpp, response_push.cpp, response_stats.cpp) and used
// by the request routine. Private to api/.
#pragma once

#include <string>

#include "api/json_reader.h"

namespace mirt::api {

struct ResponseList;
struct ResponsePushStatus;
struct ResponseStats;
struct ResponsePushStart;
struct idJSON;

// How the answers are read.
extern const JsonRecord<ResponseList> kResponseListJson;
extern const JsonRecord<ResponsePushStatus> kResponsePushStatusJson;
extern const JsonRecord<ResponseStats> kResponseStatsJson;
// The same without the extended fields of the statistics.
extern const JsonRecord<ResponseStats> kResponseStatsBasicJson;

inline const JsonRecord<ResponseList>& JsonRulesOf(const ResponseList*) {
  return kResponseListJson;
}
inline const JsonRecord<ResponsePushStatus>& JsonRulesOf(const ResponsePushStatus*) {
  return kResponsePushStatusJson;
}
inline const JsonRecord<ResponseStats>& JsonRulesOf(const ResponseStats*, bool extended = true) {
  return extended ? kResponseStatsJson : kResponseStatsBasicJson;
}

void WriteRecord(std::string& out, const ResponsePushStart& record);
void WriteRecord(std::string& out, const idJSON& record);

}  // namespace mirt::api
