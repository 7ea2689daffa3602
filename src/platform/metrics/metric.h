// Metrics as collectors hand them over: a descriptor, a type, a value and the
// label values. Made once, read once by the gathering; plain movable values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/metrics/desc.h"
#include "platform/util/result.h"

namespace mirt::metrics {

namespace internal {
struct MetricAccess;
}

enum class ValueType { kCounter, kGauge, kUntyped };

// Not thread-safe; a metric is moved from its collector to the gathering.
class Metric {
 public:
  enum class Kind : std::uint8_t { kCounter, kGauge, kUntyped, kSummary, kHistogram, kInvalid };

  Metric(Metric&&) noexcept;
  Metric& operator=(Metric&&) noexcept;
  ~Metric();

  const Desc& desc() const { return *desc_; }
  Kind kind() const { return kind_; }
  // The error of a metric made by NewInvalidMetric, else null.
  const util::Error* error() const;
  // Label values in the order of desc().sorted_label_names().
  const std::vector<std::string>& label_values() const { return label_values_; }

  // Hands the label values over, leaving none.
  std::vector<std::string> ReleaseLabelValues() { return std::move(label_values_); }

 private:
  struct Detail;
  Metric(const Desc& desc, Kind kind, double value, std::vector<std::string> label_values,
         std::unique_ptr<Detail> detail);

  friend util::Result<Metric> NewConstMetric(const Desc&, ValueType, double,
                                             std::vector<std::string>);
  friend util::Result<Metric> NewConstSummary(const Desc&, std::uint64_t, double,
                                              std::vector<std::pair<double, double>>,
                                              std::vector<std::string>);
  friend util::Result<Metric> NewConstHistogram(const Desc&, std::uint64_t, double,
                                                std::vector<std::pair<double, std::uint64_t>>,
                                                std::vector<std::string>);
  friend Metric NewInvalidMetric(const Desc&, util::Error);
  friend struct internal::MetricAccess;

  const Desc* desc_;
  Kind kind_;
  double value_;  // the sum for summaries and histograms
  std::vector<std::string> label_values_;
  std::unique_ptr<Detail> detail_;  // error, quantiles or buckets; usually absent
};

// A counter, gauge or untyped metric with fixed value. Fails when the
// descriptor is invalid, when the number of label values differs from the
// descriptor's variable labels, or when a label value is not valid UTF-8.
// `label_values` follow desc.variable_labels().
util::Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                    std::vector<std::string> label_values = {});

// A summary from its count, sum and (quantile, value) pairs; fails as
// NewConstMetric does.
util::Result<Metric> NewConstSummary(const Desc& desc, std::uint64_t count, double sum,
                                     std::vector<std::pair<double, double>> quantiles,
                                     std::vector<std::string> label_values = {});

// A histogram from its count, sum and (upper bound, cumulative count) pairs;
// fails as NewConstMetric does.
util::Result<Metric> NewConstHistogram(const Desc& desc, std::uint64_t count, double sum,
                                       std::vector<std::pair<double, std::uint64_t>> buckets,
                                       std::vector<std::string> label_values = {});

// A metric that carries `error`: gathering it records the error, so a
// collector can make a scrape fail.
Metric NewInvalidMetric(const Desc& desc, util::Error error);

}  // namespace mirt::metrics
