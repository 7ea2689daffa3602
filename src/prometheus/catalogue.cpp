#include "prometheus/catalogue.h"

namespace mirt::prometheus {

// All in this one file, so they are constructed in this order and before main runs; the
// groups hold only addresses and need no construction at all.

const metrics::Desc promDescStatsVHostClientTotal("mirt_vhost_client_total",
                                                  "client count of current vhost", {"vhost"});
const metrics::Desc promDescStatsVHostClientMax("mirt_vhost_client_max",
                                                "client max of current vhost", {"vhost"});
const metrics::Desc promDescStatsVHostBytesInTotal("mirt_vhost_bytes_in_total",
                                                   "total bytes in vhost", {"vhost"});
const metrics::Desc promDescStatsVHostBytesOutTotal("mirt_vhost_bytes_out_total",
                                                    "total bytes out vhost", {"vhost"});
constinit const DescGroup promDescStatsVHost = {
    &promDescStatsVHostClientTotal, &promDescStatsVHostClientMax, &promDescStatsVHostBytesInTotal,
    &promDescStatsVHostBytesOutTotal};

const metrics::Desc promDescStatsAppClientTotal("mirt_app_client_total",
                                                "client count of current app", {"vhost", "app"});
const metrics::Desc promDescStatsAppClientMax("mirt_app_client_max", "client max of current app",
                                              {"vhost", "app"});
const metrics::Desc promDescStatsAppBytesInTotal("mirt_app_bytes_in_total", "total bytes in app",
                                                 {"vhost", "app"});
const metrics::Desc promDescStatsAppBytesOutTotal("mirt_app_bytes_out_total", "total bytes out app",
                                                  {"vhost", "app"});
constinit const DescGroup promDescStatsApp = {
    &promDescStatsAppClientTotal, &promDescStatsAppClientMax, &promDescStatsAppBytesInTotal,
    &promDescStatsAppBytesOutTotal};

const metrics::Desc promDescStatsStreamClientTotal("mirt_stream_client_total",
                                                   "client count of current stream",
                                                   {"vhost", "app", "stream"});
const metrics::Desc promDescStatsStreamClientMax("mirt_stream_client_max",
                                                 "client max of current stream",
                                                 {"vhost", "app", "stream"});
const metrics::Desc promDescStatsStreamBytesInTotal("mirt_stream_bytes_in_total",
                                                    "total bytes in stream",
                                                    {"vhost", "app", "stream"});
const metrics::Desc promDescStatsStreamBytesOutTotal("mirt_stream_bytes_out_total",
                                                     "total bytes out stream",
                                                     {"vhost", "app", "stream"});
constinit const DescGroup promDescStatsStream = {
    &promDescStatsStreamClientTotal, &promDescStatsStreamClientMax,
    &promDescStatsStreamBytesInTotal, &promDescStatsStreamBytesOutTotal};

const metrics::Desc promDescPushUp("mirt_push_up", "state of push",
                                   {"vhost", "app", "stream", "id", "state"});
const metrics::Desc promDescPushSequence("mirt_push_sequence", "sequence of started pushes",
                                         {"vhost", "app", "stream", "id"});
const metrics::Desc promDescPushSentBytes("mirt_push_send_byte", "bytes send on push",
                                          {"vhost", "app", "stream", "id"});
const metrics::Desc promDescPushTotalSentBytes("mirt_push_total_send_bytes",
                                               "total bytes send on push",
                                               {"vhost", "app", "stream", "id"});
constinit const DescGroup promDescPush = {&promDescPushUp, &promDescPushSequence,
                                          &promDescPushSentBytes, &promDescPushTotalSentBytes};

}  // namespace mirt::prometheus
