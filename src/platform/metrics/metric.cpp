/*
 * Builds metrics from a descriptor, a value and label values, refusing bad labels before a metric
 * exists. The constructors for constant metrics, summaries and histograms first run PrepareLabels,
 * which checks the values and puts them in sorted label order, so the gathering can pair them with
 * the sorted names by position. What a plain value does not need (an error, a count, quantiles or
 * buckets) sits in a separately allocated Detail, which MetricAccess opens to the encoders.
 */
#include "platform/metrics/metric.h"

#include <algorithm>
#include <optional>

#include "platform/metrics/gathered.h"
#include "platform/metrics/text_util.h"
#include "platform/util/quote.h"
#include "platform/util/utf8.h"

namespace mirt::metrics {

// Null for counters, gauges and untyped metrics. `error` is set exactly when the kind is kInvalid.
struct Metric::Detail {
  std::optional<util::Error> error;
  std::uint64_t count = 0;
  std::vector<std::pair<double, double>> quantiles;
  std::vector<std::pair<double, std::uint64_t>> buckets;
};

namespace internal {

std::uint64_t MetricAccess::count(const Metric& m) { return m.detail_ ? m.detail_->count : 0; }

const std::vector<std::pair<double, double>>& MetricAccess::quantiles(const Metric& m) {
  // Static, so that the returned reference stays valid for a metric without a Detail.
  static const std::vector<std::pair<double, double>> kNone;
  return m.detail_ ? m.detail_->quantiles : kNone;
}

const std::vector<std::pair<double, std::uint64_t>>& MetricAccess::buckets(const Metric& m) {
  static const std::vector<std::pair<double, std::uint64_t>> kNone;
  return m.detail_ ? m.detail_->buckets : kNone;
}

}  // namespace internal

namespace {

// Checks the label values and brings them into the order of the
// descriptor's sorted label names (constant labels included).
util::Status PrepareLabels(const Desc& desc, std::vector<std::string>& values) {
  // Comes first because the label lists of an invalid descriptor are not to be relied on.
  if (desc.error()) return *desc.error();
  // Callers pass values for the variable labels alone; constant ones are added below.
  const std::size_t expected = desc.variable_labels().size();
  if (values.size() != expected) {
    std::string text = "inconsistent label cardinality: expected " + std::to_string(expected) +
                       " label values but got " + std::to_string(values.size()) + " in []string{";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      util::AppendQuoted(text, values[i]);
    }
    text += '}';
    return util::Error(std::move(text));
  }
  for (const std::string& v : values) {
    if (!util::IsValidUtf8(v)) {
      return util::Error("label value " + util::Quote(v) + " is not valid UTF-8");
    }
  }
  if (desc.labels_in_order()) return util::Ok();
  const std::vector<std::uint32_t>& sources = desc.label_sources();
  // `placed` has one bit per position, hence the limit of 64. Without constant labels the sources
  // are a permutation of the value indexes, which the cycles below depend on.
  if (desc.const_labels().empty() && sources.size() <= 64) {
    // Reorder in place, cycle by cycle: no allocation for the common case.
    std::uint64_t placed = 0;
    // Position i receives the value from sources[i]. With sources {2, 0, 1} and values {a, b, c},
    // a is held, c moves to 0, b to 2, and the held a to 1, giving {c, a, b}. Starts 1 and 2 are
    // then skipped as placed.
    for (std::size_t start = 0; start < sources.size(); ++start) {
      if (placed & (std::uint64_t{1} << start)) continue;
      std::string held = std::move(values[start]);
      std::size_t i = start;
      for (;;) {
        placed |= std::uint64_t{1} << i;
        const std::size_t from = sources[i];
        if (from == start) {
          values[i] = std::move(held);
          break;
        }
        values[i] = std::move(values[from]);
        i = from;
      }
    }
    return util::Ok();
  }
  std::vector<std::string> sorted;
  sorted.reserve(sources.size());
  for (const std::uint32_t source : sources) {
    // Sources from kConstLabel up are indexes into the constant labels, offset by it. Those values
    // are copied, as the descriptor keeps them for later metrics; the caller's own are moved.
    if (source >= Desc::kConstLabel) {
      sorted.push_back(desc.const_labels()[source - Desc::kConstLabel].value);
    } else {
      sorted.push_back(std::move(values[source]));
    }
  }
  values = std::move(sorted);
  return util::Ok();
}

}  // namespace

// Keeps a pointer to the descriptor, which must therefore outlive the metric.
Metric::Metric(const Desc& desc, Kind kind, double value, std::vector<std::string> label_values,
               std::unique_ptr<Detail> detail)
    : desc_(&desc),
      kind_(kind),
      value_(value),
      label_values_(std::move(label_values)),
      detail_(std::move(detail)) {}

// Defaulted here and not in the header because destroying or replacing the unique_ptr needs the
// complete Detail.
Metric::Metric(Metric&&) noexcept = default;
Metric& Metric::operator=(Metric&&) noexcept = default;
Metric::~Metric() = default;

const util::Error* Metric::error() const {
  // Both dereferences rely on NewInvalidMetric being the one place that makes this kind, always
  // with an error set.
  return kind_ == Kind::kInvalid ? &*detail_->error : nullptr;
}

util::Result<Metric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                    std::vector<std::string> label_values) {
  if (util::Status s = PrepareLabels(desc, label_values); !s) return s.error();
  const Metric::Kind kind = type == ValueType::kCounter ? Metric::Kind::kCounter
                            : type == ValueType::kGauge ? Metric::Kind::kGauge
                                                        : Metric::Kind::kUntyped;
  return Metric(desc, kind, value, std::move(label_values), nullptr);
}

util::Result<Metric> NewConstSummary(const Desc& desc, std::uint64_t count, double sum,
                                     std::vector<std::pair<double, double>> quantiles,
                                     std::vector<std::string> label_values) {
  if (util::Status s = PrepareLabels(desc, label_values); !s) return s.error();
  auto detail = std::make_unique<Metric::Detail>();
  detail->count = count;
  // Orders the pairs by quantile, so callers may pass them in any order.
  std::sort(quantiles.begin(), quantiles.end());
  detail->quantiles = std::move(quantiles);
  return Metric(desc, Metric::Kind::kSummary, sum, std::move(label_values), std::move(detail));
}

util::Result<Metric> NewConstHistogram(const Desc& desc, std::uint64_t count, double sum,
                                       std::vector<std::pair<double, std::uint64_t>> buckets,
                                       std::vector<std::string> label_values) {
  if (util::Status s = PrepareLabels(desc, label_values); !s) return s.error();
  auto detail = std::make_unique<Metric::Detail>();
  detail->count = count;
  // Orders by upper bound. The counts are stored as given, so they must already be cumulative.
  std::sort(buckets.begin(), buckets.end());
  detail->buckets = std::move(buckets);
  return Metric(desc, Metric::Kind::kHistogram, sum, std::move(label_values), std::move(detail));
}

// Skips PrepareLabels, so it cannot fail and also accepts a descriptor that is itself invalid.
Metric NewInvalidMetric(const Desc& desc, util::Error error) {
  auto detail = std::make_unique<Metric::Detail>();
  detail->error = std::move(error);
  return Metric(desc, Metric::Kind::kInvalid, 0, {}, std::move(detail));
}

}  // namespace mirt::metrics
