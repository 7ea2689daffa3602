// How the walk goes: the settings a walk of the media server reads, as plain data. The
// exporter's configuration record holds them and decodes them from their blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/util/name_filter.h"

namespace mirt::prometheus {

// How a scrape walks the media server: keys of the `api` block beside the client's own.
// Their defaults walk as the exporter always did: one request at a time, without a deadline.
struct WalkSettings {
  // `scrape_timeout`: caps the scraper's own time limit and applies without one; none: no
  // deadline but the scraper's.
  std::optional<std::chrono::milliseconds> ScrapeTimeout;
  std::int64_t Concurrency = 1;          // `concurrency`: requests of one walk in flight at once
  std::int64_t MaxListEntries = 100000;  // `max_list_entries`: entries one list answer may hold
  // `max_walk_memory`: bytes one walk may hold in all (its names and steps, the answers being
  // read); beyond, the walk stops and the scrape fails. 0: no limit.
  std::int64_t MaxWalkMemory = std::int64_t{128} << 20;
  // `max_name_length`: bytes of one name (host, application, stream, push); an object with a
  // longer name is skipped with its list's error entry.
  std::int64_t MaxNameLength = 4096;
};

// What a scrape exposes beyond the sixteen families: the `metrics` block.
struct MetricsSettings {
  // `extended`: the connections by protocol, throughputs and times of every statistics answer.
  bool Extended = false;
  // `max_series`: a walk that would hand over more series fails the scrape; 0: no limit.
  std::int64_t MaxSeries = 0;
};

// Which objects the walk visits: the `filter` block. A name a filter does not admit is never
// requested, nor is anything below it. Pushes are listed per application and are not
// filtered by their stream.
struct FilterSettings {
  util::NameFilter VHosts;   // `vhosts`: `include`, `exclude`
  util::NameFilter Apps;     // `apps`
  util::NameFilter Streams;  // `streams`
};

// One way of walking a media server (the top-level blocks, or a probe module's): the three
// above, read where their owner holds them, which must outlive the walk.
struct ModuleView {
  const WalkSettings& Walk;
  const MetricsSettings& Metrics;
  const FilterSettings& Filter;
};

}  // namespace mirt::prometheus
