// The JSON binding of the answer and request records, defined beside each
// record (response_lists.cpp, response_push.cpp, response_stats.cpp) and used
// by the request routine. Private to api/.
#pragma once

#include <string>

#include "api/json_reader.h"
#include "platform/util/result.h"

namespace mirt::api {

struct ResponseList;
struct ResponsePushStatus;
struct ResponseStats;
struct ResponsePushStart;
struct idJSON;

util::Status ReadRecord(JsonBinder& binder, ResponseList& record);
util::Status ReadRecord(JsonBinder& binder, ResponsePushStatus& record);
util::Status ReadRecord(JsonBinder& binder, ResponseStats& record);

void WriteRecord(std::string& out, const ResponsePushStart& record);
void WriteRecord(std::string& out, const idJSON& record);

}  // namespace mirt::api
