/*
 * Fetches the current statistics of a virtual host, an application or a stream; the three
 * operations differ only in the path they build. The answer is described by two sets of tables,
 * one with all fields and one without the extended ones, both filling the same ResponseStats. The
 * caller's limits are handed on unchanged and carry the choice between them in
 * extended_statistics.
 */
#include "api/response_stats.h"

#include "api/records_json.h"
#include "api/request.h"

namespace mirt::api {
namespace {

using Data = ResponseStatsData;

// The fields every walk reads first, then the extended ones.
constexpr std::size_t kBasicFields = 9;
// The order counts: the first nine entries, createdTime to totalBytesOut, also form the basic
// table. A field inserted among them pushes totalBytesOut out of that table unless kBasicFields
// grows too.
constexpr JsonField kDataFields[] = {
    JsonMember<&Data::CreatedTime>("createdTime"),
    JsonMember<&Data::LastRecvTime>("lastRecvTime"),
    JsonMember<&Data::LastSentTime>("lastSentTime"),
    JsonMember<&Data::LastUpdatedTime>("lastUpdatedTime"),
    JsonMember<&Data::MaxTotalConnectionTime>("maxTotalConnectionTime"),
    JsonMember<&Data::TotalConnections>("totalConnections"),
    JsonMember<&Data::MaxTotalConnections>("maxTotalConnections"),
    JsonMember<&Data::TotalBytesIn>("totalBytesIn"),
    JsonMember<&Data::TotalBytesOut>("totalBytesOut"),
    JsonMember<&Data::Connections>("connections"),
    JsonMember<&Data::AvgThroughputIn>("avgThroughputIn"),
    JsonMember<&Data::AvgThroughputOut>("avgThroughputOut"),
    JsonMember<&Data::MaxThroughputIn>("maxThroughputIn"),
    JsonMember<&Data::MaxThroughputOut>("maxThroughputOut"),
    JsonMember<&Data::LastThroughputIn>("lastThroughputIn"),
    JsonMember<&Data::LastThroughputOut>("lastThroughputOut"),
};
constexpr JsonRecord<Data> kDataJson = MakeJsonRecord<Data>("ResponseStatsData", kDataFields);
// A view of the first entries of the same array, so a basic field is described once. Read this
// way, a fresh record keeps its throughputs absent.
constexpr JsonRecord<Data> kDataBasicJson =
    MakeJsonRecord<Data>("ResponseStatsData", std::span(kDataFields).first<kBasicFields>());

constexpr JsonField kStatsFields[] = {
    JsonMember<&ResponseStats::Message>("message"),
    JsonMember<&ResponseStats::StatusCode>("statusCode"),
    JsonMember<&ResponseStats::Data>("response", kDataJson),
};
// Takes "message" and "statusCode" from the full table by position, so reordering kStatsFields
// changes what is copied here. Only "response" differs, pointing to the shorter data table.
constexpr JsonField kStatsBasicFields[] = {
    kStatsFields[0],
    kStatsFields[1],
    JsonMember<&ResponseStats::Data>("response", kDataBasicJson),
};

}  // namespace

constexpr JsonRecord<ResponseStats> kResponseStatsJson =
    MakeJsonRecord<ResponseStats>("ResponseStats", kStatsFields);
constexpr JsonRecord<ResponseStats> kResponseStatsBasicJson =
    MakeJsonRecord<ResponseStats>("ResponseStats", kStatsBasicFields);

util::Result<ResponseStats> RequestStatsVHost(const Client& client, std::string_view vhost,
                                              const Limits& limits) {
  return Get<ResponseStats>(client, BuildPath("/v1/stats/current/vhosts/%s", {vhost}), limits);
}

util::Result<ResponseStats> RequestStatsApp(const Client& client, std::string_view vhost,
                                            std::string_view app, const Limits& limits) {
  return Get<ResponseStats>(client, BuildPath("/v1/stats/current/vhosts/%s/apps/%s", {vhost, app}),
                            limits);
}

util::Result<ResponseStats> RequestStatsStream(const Client& client, std::string_view vhost,
                                               std::string_view app, std::string_view stream,
                                               const Limits& limits) {
  // With names default, live and "cam 1" the path ends in
  // /vhosts/default/apps/live/streams/cam%201.
  return Get<ResponseStats>(
      client, BuildPath("/v1/stats/current/vhosts/%s/apps/%s/streams/%s", {vhost, app, stream}),
      limits);
}

}  // namespace mirt::api
