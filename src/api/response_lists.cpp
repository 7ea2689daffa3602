/*
 * Asks the media server for the names of its virtual hosts, applications or streams. An operation
 * builds its path and hands it to Get, which sends the request and returns either the filled
 * ResponseList or the error. The variants without names take them from the Client and go through
 * the general operations. Nothing is kept between calls.
 */
#include "api/response_lists.h"

#include "api/records_json.h"
#include "api/request.h"

namespace mirt::api {
namespace {

constexpr JsonField kListFields[] = {
    JsonMember<&ResponseList::Message>("message"),
    JsonMember<&ResponseList::StatusCode>("statusCode"),
    JsonMember<&ResponseList::Data>("response"),
};

}  // namespace

constexpr JsonRecord<ResponseList> kResponseListJson =
    MakeJsonRecord<ResponseList>("ResponseList", kListFields);

util::Result<ResponseList> RequestListVHosts(const Client& client, const Limits& limits) {
  return Get<ResponseList>(client, "/v1/vhosts", limits);
}

util::Result<ResponseList> RequestListApps(const Client& client, std::string_view vhost,
                                           const Limits& limits) {
  // A virtual host named a/b gives /v1/vhosts/a%2Fb/apps, so a slash in a name cannot add a path
  // segment.
  return Get<ResponseList>(client, BuildPath("/v1/vhosts/%s/apps", {vhost}), limits);
}

util::Result<ResponseList> RequestListStreams(const Client& client, std::string_view vhost,
                                              std::string_view app, const Limits& limits) {
  return Get<ResponseList>(client, BuildPath("/v1/vhosts/%s/apps/%s/streams", {vhost, app}),
                           limits);
}

util::Result<ResponseList> RequestDefaultListApps(const Client& client) {
  // No limits are passed on, so the defaults of Limits hold here: 20 seconds and 100000 entries.
  return RequestListApps(client, client.DefaultVHost);
}

util::Result<ResponseList> RequestDefaultListStreams(const Client& client) {
  return RequestListStreams(client, client.DefaultVHost, client.DefaultApp);
}

}  // namespace mirt::api
