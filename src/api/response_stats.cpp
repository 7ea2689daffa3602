#include "api/response_stats.h"

#include "api/records_json.h"
#include "api/request.h"

namespace mirt::api {
namespace {

using Data = ResponseStatsData;

constexpr JsonField<Data> kDataFields[] = {
    {"createdTime", [](JsonBinder& b, Data& r) { b.Read(r.CreatedTime); }},
    {"lastRecvTime", [](JsonBinder& b, Data& r) { b.Read(r.LastRecvTime); }},
    {"lastSentTime", [](JsonBinder& b, Data& r) { b.Read(r.LastSentTime); }},
    {"lastUpdatedTime", [](JsonBinder& b, Data& r) { b.Read(r.LastUpdatedTime); }},
    {"maxTotalConnectionTime", [](JsonBinder& b, Data& r) { b.Read(r.MaxTotalConnectionTime); }},
    {"totalConnections", [](JsonBinder& b, Data& r) { b.Read(r.TotalConnections); }},
    {"maxTotalConnections", [](JsonBinder& b, Data& r) { b.Read(r.MaxTotalConnections); }},
    {"totalBytesIn", [](JsonBinder& b, Data& r) { b.Read(r.TotalBytesIn); }},
    {"totalBytesOut", [](JsonBinder& b, Data& r) { b.Read(r.TotalBytesOut); }},
};

constexpr JsonField<ResponseStats> kStatsFields[] = {
    {"message", [](JsonBinder& b, ResponseStats& r) { b.Read(r.Message); }},
    {"statusCode", [](JsonBinder& b, ResponseStats& r) { b.Read(r.StatusCode); }},
    {"response",
     [](JsonBinder& b, ResponseStats& r) {
       b.ReadReference<Data>(r.Data, "ResponseStatsData", kDataFields);
     }},
};

util::Result<ResponseStats> Get(const Client& client, const std::string& path) {
  ResponseStats stats;
  if (util::Status status = Request(client, "GET", path, Body(), &stats); !status.ok()) {
    return status.error();
  }
  return stats;
}

}  // namespace

util::Status ReadRecord(JsonBinder& binder, ResponseStats& record) {
  return binder.Bind<ResponseStats>(record, "ResponseStats", kStatsFields);
}

util::Result<ResponseStats> RequestStatsVHost(const Client& client, std::string_view vhost) {
  return Get(client, BuildPath("/v1/stats/current/vhosts/%s", {vhost}));
}

util::Result<ResponseStats> RequestStatsApp(const Client& client, std::string_view vhost,
                                            std::string_view app) {
  return Get(client, BuildPath("/v1/stats/current/vhosts/%s/apps/%s", {vhost, app}));
}

util::Result<ResponseStats> RequestStatsStream(const Client& client, std::string_view vhost,
                                               std::string_view app, std::string_view stream) {
  return Get(client,
             BuildPath("/v1/stats/current/vhosts/%s/apps/%s/streams/%s", {vhost, app, stream}));
}

}  // namespace mirt::api
