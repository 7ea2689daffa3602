#include "platform/metrics/encode.h"

#include <google/protobuf/text_format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/metrics/gathered.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text_util.h"

namespace mirt::metrics {
namespace {

// Escapes '\\' and '\n', and '"' too when `quote` is set.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\' && *p != '\n' && !(quote && *p == '"')) ++p;
    out.append(run, p);
    if (p == end) break;
    out += '\\';
    out += *p == '\n' ? 'n' : *p;
    ++p;
  }
}

// Bytes that end a plain run in a label value: the escaped ones, and '\0',
// which in a key ends the value or stands for an escaped '\0'.
constexpr std::array<bool, 256> kKeyStop = [] {
  std::array<bool, 256> stop{};
  stop['\\'] = stop['\n'] = stop['"'] = stop['\0'] = true;
  return stop;
}();

// Appends, escaped, the key value at `p` (see GatheredSeries); returns where
// the next value begins.
const char* AppendEscapedKeyValue(std::string& out, const char* p) {
  for (;;) {
    const char* run = p;
    while (!kKeyStop[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    switch (*p) {
      case '\0':
        if (p[1] == '\0') return p + 2;
        out += '\0';  // "\0\x01": a '\0' of the value, which the format keeps
        p += 2;
        break;
      case '\n':
        out.append("\\n", 2);
        ++p;
        break;
      default:
        out += '\\';
        out += *p++;
        break;
    }
  }
}

// The label pairs of one metric as the text writer reads them, for both
// forms: names from the descriptor with values from the family's keys, or
// the pairs of a protocol-buffer message. Append writes them comma-separated.
class KeyLabels {
 public:
  KeyLabels(const internal::GatheredFamily& family, const internal::GatheredSeries& series)
      : names_(series.desc->sorted_label_names()),
        key_(family.keys.data() + series.key_offset),
        count_(series.label_count) {}
  bool empty() const { return count_ == 0; }
  void Append(std::string& out) const {
    const char* p = key_;
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (i > 0) out += ',';
      out.append(names_[i]);
      out.append("=\"", 2);
      p = AppendEscapedKeyValue(out, p);
      out += '"';
    }
  }

 private:
  const std::vector<std::string>& names_;
  const char* key_;
  std::uint32_t count_;
};

class ProtoLabels {
 public:
  explicit ProtoLabels(const pb::Metric& metric) : metric_(metric) {}
  bool empty() const { return metric_.label_size() == 0; }
  void Append(std::string& out) const {
    bool first = true;
    for (const pb::LabelPair& label : metric_.label()) {
      if (!first) out += ',';
      first = false;
      out.append(label.name());
      out.append("=\"", 2);
      AppendEscaped(out, label.value(), true);
      out += '"';
    }
  }

 private:
  const pb::Metric& metric_;
};

// One metric's values, whichever form it comes from.
struct Values {
  Metric::Kind kind;
  double value;  // the sum for summaries and histograms
  std::uint64_t count = 0;
  const std::vector<std::pair<double, double>>* quantiles = nullptr;
  const std::vector<std::pair<double, std::uint64_t>>* buckets = nullptr;
  const std::int64_t* timestamp_ms = nullptr;
};

template <typename Labels>
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const Labels& labels, const char* extra_name, double extra_value, double value,
                  const std::int64_t* timestamp_ms) {
  out.append(name);
  out.append(suffix);
  const bool no_labels = labels.empty();
  if (!no_labels || extra_name != nullptr) {
    out += '{';
    labels.Append(out);
    if (extra_name != nullptr) {
      if (!no_labels) out += ',';
      out += extra_name;
      out.append("=\"", 2);
      AppendSampleValue(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendSampleValue(out, value);
  if (timestamp_ms != nullptr) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, *timestamp_ms);
    out += ' ';
    out.append(buf, r.ptr);
  }
  out += '\n';
}

template <typename Labels>
void AppendMetric(std::string& out, std::string_view name, const Labels& labels, const Values& v) {
  const std::int64_t* ts = v.timestamp_ms;
  switch (v.kind) {
    case Metric::Kind::kCounter:
    case Metric::Kind::kGauge:
    case Metric::Kind::kUntyped:
      AppendSample(out, name, {}, labels, nullptr, 0, v.value, ts);
      break;
    case Metric::Kind::kSummary:
      for (const auto& [q, value] : *v.quantiles) {
        AppendSample(out, name, {}, labels, "quantile", q, value, ts);
      }
      AppendSample(out, name, "_sum", labels, nullptr, 0, v.value, ts);
      AppendSample(out, name, "_count", labels, nullptr, 0, static_cast<double>(v.count), ts);
      break;
    case Metric::Kind::kHistogram: {
      bool inf_seen = false;
      for (const auto& [bound, count] : *v.buckets) {
        AppendSample(out, name, "_bucket", labels, "le", bound, static_cast<double>(count), ts);
        if (std::isinf(bound) && bound > 0) inf_seen = true;
      }
      if (!inf_seen) {
        AppendSample(out, name, "_bucket", labels, "le", INFINITY, static_cast<double>(v.count),
                     ts);
      }
      AppendSample(out, name, "_sum", labels, nullptr, 0, v.value, ts);
      AppendSample(out, name, "_count", labels, nullptr, 0, static_cast<double>(v.count), ts);
      break;
    }
    case Metric::Kind::kInvalid:
      break;
  }
}

void AppendHeader(std::string& out, std::string_view name, const std::string* help,
                  const char* type_name) {
  if (help != nullptr) {
    out.append("# HELP ", 7);
    out.append(name);
    out += ' ';
    AppendEscaped(out, *help, false);
    out += '\n';
  }
  out.append("# TYPE ", 7);
  out.append(name);
  out += ' ';
  out += type_name;
  out += '\n';
}

const char* TypeName(pb::MetricType type) {
  switch (type) {
    case pb::COUNTER:
      return "counter";
    case pb::GAUGE:
      return "gauge";
    case pb::SUMMARY:
      return "summary";
    case pb::HISTOGRAM:
      return "histogram";
    case pb::UNTYPED:
      return "untyped";
    default:
      return nullptr;
  }
}

const char* TypeName(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kCounter:
      return "counter";
    case Metric::Kind::kGauge:
      return "gauge";
    case Metric::Kind::kSummary:
      return "summary";
    case Metric::Kind::kHistogram:
      return "histogram";
    default:
      return "untyped";
  }
}

// The text format from a protocol-buffer family, which may be inconsistent
// (it comes from anywhere), so it is checked as it is written.
util::Status EncodeText(const pb::MetricFamily& family, std::string& out) {
  if (family.metric_size() == 0) return util::Error("MetricFamily has no metrics");
  if (family.name().empty()) return util::Error("MetricFamily has no name");
  const char* type_name = TypeName(family.type());
  if (type_name == nullptr) {
    return util::Error("unexpected type in metric " + family.name() + " " +
                       family.metric(0).ShortDebugString());
  }
  const std::size_t start = out.size();
  AppendHeader(out, family.name(), family.has_help() ? &family.help() : nullptr, type_name);
  auto mismatch = [&](const char* what, const pb::Metric& metric) {
    out.resize(start);
    return util::Error(std::string("expected ") + what + " in metric " + family.name() + " " +
                       internal::MetricText(metric));
  };
  std::vector<std::pair<double, double>> quantiles;
  std::vector<std::pair<double, std::uint64_t>> buckets;
  for (const pb::Metric& metric : family.metric()) {
    Values v{Metric::Kind::kInvalid, 0};
    switch (family.type()) {
      case pb::COUNTER:
        if (!metric.has_counter()) return mismatch("counter", metric);
        v = {Metric::Kind::kCounter, metric.counter().value()};
        break;
      case pb::GAUGE:
        if (!metric.has_gauge()) return mismatch("gauge", metric);
        v = {Metric::Kind::kGauge, metric.gauge().value()};
        break;
      case pb::UNTYPED:
        if (!metric.has_untyped()) return mismatch("untyped", metric);
        v = {Metric::Kind::kUntyped, metric.untyped().value()};
        break;
      case pb::SUMMARY: {
        if (!metric.has_summary()) return mismatch("summary", metric);
        const pb::Summary& s = metric.summary();
        quantiles.clear();
        for (const pb::Quantile& q : s.quantile()) quantiles.emplace_back(q.quantile(), q.value());
        v = {Metric::Kind::kSummary, s.sample_sum(), s.sample_count(), &quantiles};
        break;
      }
      case pb::HISTOGRAM: {
        if (!metric.has_histogram()) return mismatch("histogram", metric);
        const pb::Histogram& h = metric.histogram();
        buckets.clear();
        for (const pb::Bucket& b : h.bucket()) {
          buckets.emplace_back(b.upper_bound(), b.cumulative_count());
        }
        v = {Metric::Kind::kHistogram, h.sample_sum(), h.sample_count(), nullptr, &buckets};
        break;
      }
      default:
        break;
    }
    std::int64_t timestamp_ms = 0;
    if (metric.has_timestamp_ms()) {
      timestamp_ms = metric.timestamp_ms();
      v.timestamp_ms = &timestamp_ms;
    }
    AppendMetric(out, family.name(), ProtoLabels(metric), v);
  }
  return util::Ok();
}

// The text format from the gathering's own form, which the gathering has
// already made consistent: nothing can fail.
void EncodeText(const internal::GatheredFamily& family, std::string& out) {
  const std::string& name = family.desc->name();
  AppendHeader(out, name, &family.desc->help(), TypeName(family.kind));
  const std::size_t start = out.size();
  bool reserved = false;
  for (const internal::GatheredSeries& series : family.series) {
    Values v{family.kind, series.value};
    if (series.detail != internal::kNoDetail) {
      using internal::MetricAccess;
      const Metric& metric = family.details[series.detail];
      v.count = MetricAccess::count(metric);
      v.quantiles = &MetricAccess::quantiles(metric);
      v.buckets = &MetricAccess::buckets(metric);
    }
    AppendMetric(out, name, KeyLabels(family, series), v);
    if (!reserved) {
      // Series of one family are alike in length: room for all of them at
      // once, judged by the first, spares the copies of a growing buffer.
      reserved = true;
      const std::size_t first = out.size() - start;
      out.reserve(out.size() + (first + first / 4) * (family.series.size() - 1));
    }
  }
}

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

util::Status EncodeDelimited(const pb::MetricFamily& family, std::string& out) {
  const std::size_t size = family.ByteSizeLong();
  AppendVarint(out, size);
  const std::size_t start = out.size();
  out.resize(start + size);
  family.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + start));
  return util::Ok();
}

util::Status EncodeProtoText(const pb::MetricFamily& family, bool single_line, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  std::string text;
  if (!printer.PrintToString(family, &text)) {
    return util::Error("cannot print metric family " + family.name());
  }
  // The one-line form ends in a blank; the family ends in a newline instead.
  if (single_line && !text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
  return util::Ok();
}

}  // namespace

void AppendSampleValue(std::string& out, double v) { internal::AppendFloat(out, v); }

FamilyEncoder::FamilyEncoder(const GatherResult& gathered, Format format)
    : families_(gathered.gathered_), format_(format) {
  if (format_ != Format::kText) scratch_ = std::make_unique<pb::MetricFamily>();
}

FamilyEncoder::~FamilyEncoder() = default;

std::size_t FamilyEncoder::size() const { return families_.size(); }

util::Status FamilyEncoder::Encode(std::size_t i, std::string& out) {
  const internal::GatheredFamily& family = families_[i];
  if (format_ == Format::kText) {
    EncodeText(family, out);
    return util::Ok();
  }
  // Clear keeps the message's metrics and label pairs allocated, and the
  // next family's Add calls take them again: one family's worth of messages
  // serves the whole answer.
  pb::MetricFamily& proto = *scratch_;
  proto.Clear();
  proto.set_name(family.desc->name());
  proto.set_help(family.desc->help());
  proto.set_type(internal::ProtoType(family.kind));
  for (const internal::GatheredSeries& series : family.series) {
    internal::WriteSeries(family, series, proto.add_metric());
  }
  return EncodeFamily(proto, format_, out);
}

util::Status EncodeFamily(const pb::MetricFamily& family, Format format, std::string& out) {
  switch (format) {
    case Format::kText:
      return EncodeText(family, out);
    case Format::kProtoDelimited:
      return EncodeDelimited(family, out);
    case Format::kProtoText:
      return EncodeProtoText(family, false, out);
    case Format::kProtoCompactText:
      return EncodeProtoText(family, true, out);
  }
  return util::Error("unknown format");
}

}  // namespace mirt::metrics
