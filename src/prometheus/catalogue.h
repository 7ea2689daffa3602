// The exporter's metric descriptors, made once at program initialisation and never changed,
// so every scrape may read them at once: the sixteen, four groups of four, each in the order
// in which the walk makes its metrics; and three groups of the extended statistics.
#pragma once

#include <array>

#include "platform/metrics/desc.h"

namespace mirt::prometheus {

// Statistics groups: client count (gauge), client maximum, bytes in, bytes out (counters).
// Push group: up (gauge, with "state"), sequence (counter), sent bytes (gauge), total sent
// bytes (counter).
using DescGroup = std::array<const metrics::Desc*, 4>;

// Labels "vhost".
extern const metrics::Desc promDescStatsVHostClientTotal;
extern const metrics::Desc promDescStatsVHostClientMax;
extern const metrics::Desc promDescStatsVHostBytesInTotal;
extern const metrics::Desc promDescStatsVHostBytesOutTotal;
extern const DescGroup promDescStatsVHost;

// Labels "vhost", "app".
extern const metrics::Desc promDescStatsAppClientTotal;
extern const metrics::Desc promDescStatsAppClientMax;
extern const metrics::Desc promDescStatsAppBytesInTotal;
extern const metrics::Desc promDescStatsAppBytesOutTotal;
extern const DescGroup promDescStatsApp;

// Labels "vhost", "app", "stream".
extern const metrics::Desc promDescStatsStreamClientTotal;
extern const metrics::Desc promDescStatsStreamClientMax;
extern const metrics::Desc promDescStatsStreamBytesInTotal;
extern const metrics::Desc promDescStatsStreamBytesOutTotal;
extern const DescGroup promDescStatsStream;

// Labels "vhost", "app", "stream", "id"; promDescPushUp adds "state".
extern const metrics::Desc promDescPushUp;
extern const metrics::Desc promDescPushSequence;
extern const metrics::Desc promDescPushSentBytes;
extern const metrics::Desc promDescPushTotalSentBytes;
extern const DescGroup promDescPush;

// The four groups in the order Describe hands them over.
inline constexpr std::array<const DescGroup*, 4> kCatalogue = {
    &promDescStatsVHost, &promDescStatsApp, &promDescStatsStream, &promDescPush};

// The extended statistics of one level (metrics.extended), all gauges, with the level's
// labels: connections by protocol (and "protocol"), then the throughputs in bits per second
// (average in and out, maximum in and out, last in and out), then the creation, last receive
// and last send times in Unix seconds.
using ExtendedGroup = std::array<const metrics::Desc*, 10>;
inline constexpr std::size_t kExtendedThroughputs = 1;  // index of the first throughput
inline constexpr std::size_t kExtendedTimes = 7;        // index of the first time

extern const ExtendedGroup promDescExtendedVHost;
extern const ExtendedGroup promDescExtendedApp;
extern const ExtendedGroup promDescExtendedStream;

inline constexpr std::array<const ExtendedGroup*, 3> kExtendedCatalogue = {
    &promDescExtendedVHost, &promDescExtendedApp, &promDescExtendedStream};

}  // namespace mirt::prometheus
