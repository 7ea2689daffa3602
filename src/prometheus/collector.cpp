#include "prometheus/collector.h"

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

#include "api/response_lists.h"
#include "api/response_push.h"
#include "platform/log/field.h"
#include "platform/log/logger.h"
#include "prometheus/catalogue.h"

namespace mirt::prometheus {
namespace {

using metrics::MetricSink;
using metrics::ValueType;

// Both conversions round to the nearest double; the unsigned one keeps values of 2^63 and
// above positive, the signed one keeps negative counts negative.
double Signed(std::int64_t value) { return static_cast<double>(value); }
double Unsigned(std::uint64_t value) { return static_cast<double>(value); }

// Hands each metric made to `emit`, so that the walk can pass them straight to its sink and
// ResponseStatsToMetrics can list them, from one definition. The label values are copied
// for all but the last metric, which takes them.
template <typename Emit>
void MakeStatsMetrics(const api::ResponseStats* answer, std::span<const metrics::Desc* const> descs,
                      std::vector<std::string> label_values, Emit&& emit) {
  assert(descs.size() >= 4);
  if (answer == nullptr || !answer->Data) return;
  const api::ResponseStatsData& data = *answer->Data;
  emit(metrics::NewConstMetric(*descs[0], ValueType::kGauge, Signed(data.TotalConnections),
                               label_values));
  emit(metrics::NewConstMetric(*descs[1], ValueType::kCounter, Signed(data.MaxTotalConnections),
                               label_values));
  emit(metrics::NewConstMetric(*descs[2], ValueType::kCounter, Unsigned(data.TotalBytesIn),
                               label_values));
  emit(metrics::NewConstMetric(*descs[3], ValueType::kCounter, Unsigned(data.TotalBytesOut),
                               std::move(label_values)));
}

// A metric that cannot be made is dropped by itself; the walk goes on with the next.
void SendIfMade(MetricSink& sink, util::Result<metrics::Metric> made) {
  if (made) sink.Send(std::move(made).value());
}

// Label values copied once each, into a vector of their size. (A braced list would copy
// them twice: into the list, then out of it.)
template <typename... Names>
std::vector<std::string> Labels(const Names&... names) {
  std::vector<std::string> values;
  values.reserve(sizeof...(names));
  (values.emplace_back(names), ...);
  return values;
}

// The labels are only made when there are metrics to make.
template <typename... Names>
void SendStatsMetrics(MetricSink& sink, const util::Result<api::ResponseStats>& answer,
                      const DescGroup& descs, const Names&... names) {
  // A failed statistics call only leaves its object's metrics out.
  if (!answer || !answer->Data) return;
  MakeStatsMetrics(&*answer, descs, Labels(names...), [&sink](util::Result<metrics::Metric> made) {
    SendIfMade(sink, std::move(made));
  });
}

// A child logger with one field, made when first used: a child renders its fields when it is
// made, and most hosts and applications of a walk never log anything.
class LazyChild {
 public:
  LazyChild(const log::Logger& parent, std::string_view key, std::string_view value)
      : root_(&parent), key_(key), value_(value) {}
  LazyChild(LazyChild& parent, std::string_view key, std::string_view value)
      : parent_(&parent), key_(key), value_(value) {}

  const log::Logger& get() {
    if (!child_) child_ = (parent_ ? parent_->get() : *root_).With({log::String(key_, value_)});
    return *child_;
  }

 private:
  const log::Logger* root_ = nullptr;
  LazyChild* parent_ = nullptr;
  std::string_view key_;
  std::string_view value_;  // a name of the walk's lists, which outlive the child
  std::optional<log::Logger> child_;
};

void WalkApp(const exporter::configData& config, MetricSink& sink, const std::string& vhost,
             const std::string& app, LazyChild& host_log) {
  const api::Client& client = config.API;
  LazyChild app_log(host_log, "app", app);

  SendStatsMetrics(sink, api::RequestStatsApp(client, vhost, app), promDescStatsApp, vhost, app);

  if (const auto pushes = api::RequestPushStatus(client, vhost, app); !pushes) {
    app_log.get().Error("unable to fetch pushes", {log::Err(pushes.error())});
  } else if (pushes->Data) {
    for (const std::optional<api::ResponsePushData>& push : *pushes->Data) {
      // A null entry describes no push.
      if (push) SendPushMetrics(sink, *push, vhost, app);
    }
  }

  const auto streams = api::RequestListStreams(client, vhost, app);
  if (!streams) {
    app_log.get().Error("unable to fetch stream", {log::Err(streams.error())});
    return;
  }
  if (!streams->Data) return;
  for (const std::string& stream : *streams->Data) {
    SendStatsMetrics(sink, api::RequestStatsStream(client, vhost, app, stream), promDescStatsStream,
                     vhost, app, stream);
  }
}

void WalkVHost(const exporter::configData& config, MetricSink& sink, const std::string& vhost) {
  const api::Client& client = config.API;
  LazyChild host_log(config.log, "vhost", vhost);

  SendStatsMetrics(sink, api::RequestStatsVHost(client, vhost), promDescStatsVHost, vhost);

  const auto apps = api::RequestListApps(client, vhost);
  if (!apps) {
    host_log.get().Error("unable to fetch apps", {log::Err(apps.error())});
    return;
  }
  if (!apps->Data) return;
  for (const std::string& app : *apps->Data) WalkApp(config, sink, vhost, app, host_log);
}

// Throws log::PanicError when the virtual hosts cannot be listed.
void Walk(const exporter::configData& config, MetricSink& sink) {
  const auto vhosts = api::RequestListVHosts(config.API);
  if (!vhosts) {
    // Without the list there is nothing to report, and a scrape that answered 200 with no
    // media server metrics would hide that: the metric carrying the error fails the scrape
    // with its text, so the scraper marks the target down and shows why.
    sink.Send(metrics::NewInvalidMetric(promDescStatsVHostClientTotal, vhosts.error()));
    config.log.Panic("unable to fetch vhosts", {log::Err(vhosts.error())});
  }
  if (!vhosts->Data) return;
  for (const std::string& vhost : *vhosts->Data) WalkVHost(config, sink, vhost);
}

}  // namespace

void SendPushMetrics(MetricSink& sink, const api::ResponsePushData& push, const std::string& vhost,
                     const std::string& app) {
  static const std::string kNoStream;
  const std::string& stream = push.Stream ? push.Stream->Name : kNoStream;
  // The push's state shows only in the label; the value is 1 in every state.
  SendIfMade(sink, metrics::NewConstMetric(promDescPushUp, ValueType::kGauge, 1,
                                           Labels(vhost, app, stream, push.ID, push.State)));
  std::vector<std::string> labels = Labels(vhost, app, stream, push.ID);
  SendIfMade(sink, metrics::NewConstMetric(promDescPushSequence, ValueType::kCounter,
                                           Signed(push.Sequence), labels));
  SendIfMade(sink, metrics::NewConstMetric(promDescPushSentBytes, ValueType::kGauge,
                                           Unsigned(push.SentBytes), labels));
  SendIfMade(sink, metrics::NewConstMetric(promDescPushTotalSentBytes, ValueType::kCounter,
                                           Unsigned(push.TotalSentBytes), std::move(labels)));
}

std::vector<metrics::Metric> ResponseStatsToMetrics(const api::ResponseStats* answer,
                                                    std::span<const metrics::Desc* const> descs,
                                                    std::vector<std::string> label_values) {
  std::vector<metrics::Metric> made;
  MakeStatsMetrics(answer, descs, std::move(label_values),
                   [&made](util::Result<metrics::Metric> metric) {
                     if (metric) made.push_back(std::move(metric).value());
                   });
  return made;
}

}  // namespace mirt::prometheus

namespace mirt::exporter {

void configData::Describe(metrics::DescSink& sink) const {
  for (const prometheus::DescGroup* group : prometheus::kCatalogue) {
    for (const metrics::Desc* desc : *group) sink.Send(*desc);
  }
}

void configData::Collect(metrics::MetricSink& sink) const {
  try {
    prometheus::Walk(*this, sink);
  } catch (const log::PanicError&) {
    // The entry is written and the walk has ended; nothing on the gathering's thread would
    // catch it, and the exporter goes on serving.
  }
}

}  // namespace mirt::exporter
