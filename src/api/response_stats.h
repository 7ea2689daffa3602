// Current statistics of a virtual host, an application or a stream.
//
// Thread safety: the operations only read the Client; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/json_counts.h"
#include "api/request.h"
#include "platform/util/result.h"

namespace mirt::api {

// Current statistics of one object. The times are kept as the server wrote
// them (ISO 8601, local time with offset); nothing here reads them. The
// connections by protocol and the throughputs are read tolerantly: a value of
// another kind leaves only that field absent and never fails the answer.
struct ResponseStatsData {
  std::string CreatedTime;               // "createdTime"
  std::string LastRecvTime;              // "lastRecvTime"
  std::string LastSentTime;              // "lastSentTime"
  std::string LastUpdatedTime;           // "lastUpdatedTime"
  std::string MaxTotalConnectionTime;    // "maxTotalConnectionTime"
  std::int64_t TotalConnections = 0;     // "totalConnections"
  std::int64_t MaxTotalConnections = 0;  // "maxTotalConnections"
  std::uint64_t TotalBytesIn = 0;        // "totalBytesIn"
  std::uint64_t TotalBytesOut = 0;       // "totalBytesOut"
  JsonCounts Connections;                // "connections": by protocol, sorted
  // In bits per second.
  std::optional<double> AvgThroughputIn;    // "avgThroughputIn"
  std::optional<double> AvgThroughputOut;   // "avgThroughputOut"
  std::optional<double> MaxThroughputIn;    // "maxThroughputIn"
  std::optional<double> MaxThroughputOut;   // "maxThroughputOut"
  std::optional<double> LastThroughputIn;   // "lastThroughputIn"
  std::optional<double> LastThroughputOut;  // "lastThroughputOut"
};

// The answer to a statistics call.
struct ResponseStats {
  std::string Message;          // "message"
  std::int64_t StatusCode = 0;  // "statusCode"
  // "response"; absent when the answer has none (e.g. an unknown name).
  std::optional<ResponseStatsData> Data;
};

// GET /v1/stats/current/vhosts/{vhost}
util::Result<ResponseStats> RequestStatsVHost(const Client& client, std::string_view vhost,
                                              const Limits& limits = {});
// GET /v1/stats/current/vhosts/{vhost}/apps/{app}
util::Result<ResponseStats> RequestStatsApp(const Client& client, std::string_view vhost,
                                            std::string_view app, const Limits& limits = {});
// GET /v1/stats/current/vhosts/{vhost}/apps/{app}/streams/{stream}
util::Result<ResponseStats> RequestStatsStream(const Client& client, std::string_view vhost,
                                               std::string_view app, std::string_view stream,
                                               const Limits& limits = {});

}  // namespace mirt::api
