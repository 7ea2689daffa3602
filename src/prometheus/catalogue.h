// The exporter's sixteen metric descriptors, made once at program initialisation and never
// changed, so every scrape may read them at once. Four groups of four, each in the order in
// which the collector makes its metrics.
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

}  // namespace mirt::prometheus
