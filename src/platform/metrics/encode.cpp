#include "platform/metrics/encode.h"

#include <google/protobuf/text_format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/metrics/text_util.h"

namespace mirt::metrics {
namespace {

// Escapes '\\' and '\n', and '"' too when `quote` is set.
void AppendEscaped(std::string& out, const std::string& s, bool quote) {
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

class TextWriter {
 public:
  TextWriter(const pb::MetricFamily& family, std::string& out) : name_(family.name()), out_(out) {}

  void Sample(const pb::Metric& metric, const char* suffix, const char* extra_name,
              double extra_value, double value) {
    out_ += name_;
    out_ += suffix;
    if (metric.label_size() > 0 || extra_name != nullptr) {
      out_ += '{';
      bool first = true;
      for (const pb::LabelPair& label : metric.label()) {
        if (!first) out_ += ',';
        first = false;
        out_ += label.name();
        out_ += "=\"";
        AppendEscaped(out_, label.value(), true);
        out_ += '"';
      }
      if (extra_name != nullptr) {
        if (!first) out_ += ',';
        out_ += extra_name;
        out_ += "=\"";
        AppendSampleValue(out_, extra_value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    AppendSampleValue(out_, value);
    if (metric.has_timestamp_ms()) {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, metric.timestamp_ms());
      out_ += ' ';
      out_.append(buf, r.ptr);
    }
    out_ += '\n';
  }

 private:
  const std::string& name_;
  std::string& out_;
};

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

util::Status EncodeText(const pb::MetricFamily& family, std::string& out) {
  if (family.metric_size() == 0) return util::Error("MetricFamily has no metrics");
  if (family.name().empty()) return util::Error("MetricFamily has no name");
  const char* type_name = TypeName(family.type());
  if (type_name == nullptr) {
    return util::Error("unexpected type in metric " + family.name() + " " +
                       family.metric(0).ShortDebugString());
  }
  const std::size_t start = out.size();
  if (family.has_help()) {
    out += "# HELP ";
    out += family.name();
    out += ' ';
    AppendEscaped(out, family.help(), false);
    out += '\n';
  }
  out += "# TYPE ";
  out += family.name();
  out += ' ';
  out += type_name;
  out += '\n';

  TextWriter w(family, out);
  auto mismatch = [&](const char* what, const pb::Metric& metric) {
    out.resize(start);
    return util::Error(std::string("expected ") + what + " in metric " + family.name() + " " +
                       internal::MetricText(metric));
  };
  for (const pb::Metric& metric : family.metric()) {
    switch (family.type()) {
      case pb::COUNTER:
        if (!metric.has_counter()) return mismatch("counter", metric);
        w.Sample(metric, "", nullptr, 0, metric.counter().value());
        break;
      case pb::GAUGE:
        if (!metric.has_gauge()) return mismatch("gauge", metric);
        w.Sample(metric, "", nullptr, 0, metric.gauge().value());
        break;
      case pb::UNTYPED:
        if (!metric.has_untyped()) return mismatch("untyped", metric);
        w.Sample(metric, "", nullptr, 0, metric.untyped().value());
        break;
      case pb::SUMMARY: {
        if (!metric.has_summary()) return mismatch("summary", metric);
        const pb::Summary& s = metric.summary();
        for (const pb::Quantile& q : s.quantile()) {
          w.Sample(metric, "", "quantile", q.quantile(), q.value());
        }
        w.Sample(metric, "_sum", nullptr, 0, s.sample_sum());
        w.Sample(metric, "_count", nullptr, 0, static_cast<double>(s.sample_count()));
        break;
      }
      case pb::HISTOGRAM: {
        if (!metric.has_histogram()) return mismatch("histogram", metric);
        const pb::Histogram& h = metric.histogram();
        bool inf_seen = false;
        for (const pb::Bucket& b : h.bucket()) {
          w.Sample(metric, "_bucket", "le", b.upper_bound(),
                   static_cast<double>(b.cumulative_count()));
          if (std::isinf(b.upper_bound()) && b.upper_bound() > 0) inf_seen = true;
        }
        if (!inf_seen) {
          w.Sample(metric, "_bucket", "le", INFINITY, static_cast<double>(h.sample_count()));
        }
        w.Sample(metric, "_sum", nullptr, 0, h.sample_sum());
        w.Sample(metric, "_count", nullptr, 0, static_cast<double>(h.sample_count()));
        break;
      }
      default:
        break;
    }
  }
  return util::Ok();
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
