// Collectors and helpers for the metrics tests.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/collector.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/registry.h"

namespace mirt::metrics::test_support {

// Describes the given descriptors and collects what `collect` sends.
class FuncCollector : public Collector {
 public:
  // Without a second argument the collector describes its descriptors but sends no metrics.
  explicit FuncCollector(
      std::vector<const Desc*> descs, std::function<void(MetricSink&)> collect = [](MetricSink&) {})
      : descs_(std::move(descs)), collect_(std::move(collect)) {}
  void Describe(DescSink& sink) const override {
    for (const Desc* d : descs_) sink.Send(*d);
  }
  void Collect(MetricSink& sink) const override { collect_(sink); }

 private:
  // Not owned: the descriptors must outlive the collector, and none may be null, since Describe
  // dereferences each one.
  std::vector<const Desc*> descs_;
  std::function<void(MetricSink&)> collect_;
};

// Throws with the error's text when the metric could not be made, so the sink is handed made
// metrics alone and a mistake in building one does not pass as a missing sample.
inline void Send(MetricSink& sink, util::Result<Metric> metric) {
  if (!metric.ok()) throw std::logic_error(metric.error().text());
  sink.Send(std::move(metric).value());
}

// The gathered families in `format`.
inline std::string Encode(const GatherResult& gathered, Format format) {
  FamilyEncoder encoder(gathered, format);
  std::string out;
  for (std::size_t i = 0; i < encoder.size(); ++i) encoder.Encode(i, out);
  return out;
}

inline std::string ToText(const GatherResult& gathered) { return Encode(gathered, Format::kText); }

}  // namespace mirt::metrics::test_support
