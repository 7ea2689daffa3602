/*
 * Defines the descriptions of the metrics for vhosts, apps, streams and pushes, and gathers them
 * into groups of pointers. The basic descriptions are written out one by one; the extended ones
 * come from one function that is given a level and its labels. The label lists grow from vhost to
 * app to stream, and pushes add an id. Whoever holds a group reaches the descriptions through its
 * pointers, so they live in static storage.
 */
#include "prometheus/catalogue.h"

#include <string>
#include <vector>

namespace mirt::prometheus {

// All in this one file, so they are constructed in this order and before main runs; the
// groups hold only addresses and need no construction at all.

const metrics::Desc promDescStatsVHostClientTotal("mirt_vhost_client_total",
                                                  "client count of current vhost", {"vhost"});
// The quoted string is the name that queries select by, not the variable, so changing it breaks
// existing queries.
const metrics::Desc promDescStatsVHostClientMax("mirt_vhost_client_max",
                                                "client max of current vhost", {"vhost"});
const metrics::Desc promDescStatsVHostBytesInTotal("mirt_vhost_bytes_in_total",
                                                   "total bytes in vhost", {"vhost"});
const metrics::Desc promDescStatsVHostBytesOutTotal("mirt_vhost_bytes_out_total",
                                                    "total bytes out vhost", {"vhost"});
// constinit makes the build fail if this ever needed run-time initialization. The addresses are
// constants, but the descriptions behind them exist only once this file's constructors have run,
// so another file's static initializer must not follow them.
constinit const DescGroup promDescStatsVHost = {
    &promDescStatsVHostClientTotal, &promDescStatsVHostClientMax, &promDescStatsVHostBytesInTotal,
    &promDescStatsVHostBytesOutTotal};

// The vhost label keeps apps of the same name under different vhosts apart.
const metrics::Desc promDescStatsAppClientTotal("mirt_app_client_total",
                                                "client count of current app", {"vhost", "app"});
const metrics::Desc promDescStatsAppClientMax("mirt_app_client_max", "client max of current app",
                                              {"vhost", "app"});
const metrics::Desc promDescStatsAppBytesInTotal("mirt_app_bytes_in_total", "total bytes in app",
                                                 {"vhost", "app"});
const metrics::Desc promDescStatsAppBytesOutTotal("mirt_app_bytes_out_total", "total bytes out app",
                                                  {"vhost", "app"});
// The same four quantities in the same order as in the vhost and stream groups, so an index means
// the same at each level; keep the three in step.
constinit const DescGroup promDescStatsApp = {
    &promDescStatsAppClientTotal, &promDescStatsAppClientMax, &promDescStatsAppBytesInTotal,
    &promDescStatsAppBytesOutTotal};

// A stream is identified by all three labels together, since its name may recur in another app or
// vhost.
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

// Unlike the other push descriptions this one carries the state as a label, so a push that changes
// state moves to another time series.
const metrics::Desc promDescPushUp("mirt_push_up", "state of push",
                                   {"vhost", "app", "stream", "id", "state"});
// The id tells apart several pushes of one stream.
const metrics::Desc promDescPushSequence("mirt_push_sequence", "sequence of started pushes",
                                         {"vhost", "app", "stream", "id"});
const metrics::Desc promDescPushSentBytes("mirt_push_send_byte", "bytes send on push",
                                          {"vhost", "app", "stream", "id"});
const metrics::Desc promDescPushTotalSentBytes("mirt_push_total_send_bytes",
                                               "total bytes send on push",
                                               {"vhost", "app", "stream", "id"});
constinit const DescGroup promDescPush = {&promDescPushUp, &promDescPushSequence,
                                          &promDescPushSentBytes, &promDescPushTotalSentBytes};

namespace {

// The ten of one level, named "mirt_<level>_...".
std::array<metrics::Desc, 10> ExtendedDescs(const std::string& level,
                                            const std::vector<std::string>& labels) {
  // A copy, because the other nine descriptions use the labels without "protocol". For an app this
  // list is vhost, app, protocol.
  std::vector<std::string> by_protocol = labels;
  by_protocol.push_back("protocol");
  // For level "app", the name "created_timestamp_seconds" and the help "creation time" give
  // "mirt_app_created_timestamp_seconds" and "creation time of current app".
  const auto desc = [&](const std::string& name, const std::string& help) {
    return metrics::Desc("mirt_" + level + "_" + name, help + " of current " + level, labels);
  };
  // The position in this list becomes the index in the ExtendedGroup, so inserting or moving an
  // entry shifts the meaning of the indexes after it. The first entry is built without the helper
  // because it needs the longer label list.
  return {
      metrics::Desc("mirt_" + level + "_connections", "connections by protocol of current " + level,
                    by_protocol),
      desc("avg_throughput_in_bits_per_second", "average throughput in"),
      desc("avg_throughput_out_bits_per_second", "average throughput out"),
      desc("max_throughput_in_bits_per_second", "maximum throughput in"),
      desc("max_throughput_out_bits_per_second", "maximum throughput out"),
      desc("last_throughput_in_bits_per_second", "last throughput in"),
      desc("last_throughput_out_bits_per_second", "last throughput out"),
      desc("created_timestamp_seconds", "creation time"),
      desc("last_recv_timestamp_seconds", "last receive time"),
      desc("last_sent_timestamp_seconds", "last send time"),
  };
}

// These arrays are filled at run time, before the groups' pointers may be followed. They have to
// stay at namespace scope, since the groups point at their elements.
const std::array<metrics::Desc, 10> kExtendedVHost = ExtendedDescs("vhost", {"vhost"});
const std::array<metrics::Desc, 10> kExtendedApp = ExtendedDescs("app", {"vhost", "app"});
const std::array<metrics::Desc, 10> kExtendedStream =
    ExtendedDescs("stream", {"vhost", "app", "stream"});

// The array is taken by reference because the addresses of a copy's elements would dangle after
// the return. Only addresses are formed and no description is read, which lets this run at compile
// time on arrays not yet constructed.
constexpr ExtendedGroup Group(const std::array<metrics::Desc, 10>& descs) {
  ExtendedGroup group{};
  for (std::size_t i = 0; i < descs.size(); ++i) group[i] = &descs[i];
  return group;
}

}  // namespace

// Had Group read a description's contents, constinit would reject this line.
constinit const ExtendedGroup promDescExtendedVHost = Group(kExtendedVHost);
constinit const ExtendedGroup promDescExtendedApp = Group(kExtendedApp);
constinit const ExtendedGroup promDescExtendedStream = Group(kExtendedStream);

}  // namespace mirt::prometheus
