/*
 * Gives tests the protobuf side of a comparison with the project's own encoder. A metric's labels
 * and value can be copied into a message, a gathering can be encoded by FamilyEncoder and parsed
 * back by libprotobuf, and a family can be serialized by libprotobuf itself. The functions share
 * no state. WriteMetric returns its error, while the two functions after it throw
 * std::logic_error.
 */
#include "support/metrics_proto.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <stdexcept>

#include "platform/metrics/encode.h"
#include "platform/metrics/gathered.h"

namespace mirt::metrics::test_support {

void SetValue(Metric::Kind kind, double value, std::uint64_t count,
              const std::vector<std::pair<double, double>>& quantiles,
              const std::vector<std::pair<double, std::uint64_t>>& buckets, pb::Metric* out) {
  switch (kind) {
    case Metric::Kind::kCounter:
      out->mutable_counter()->set_value(value);
      break;
    case Metric::Kind::kGauge:
      out->mutable_gauge()->set_value(value);
      break;
    case Metric::Kind::kUntyped:
      out->mutable_untyped()->set_value(value);
      break;
    case Metric::Kind::kSummary: {
      pb::Summary* s = out->mutable_summary();
      s->set_sample_count(count);
      s->set_sample_sum(value);
      for (const auto& [q, v] : quantiles) {
        pb::Quantile* quantile = s->add_quantile();
        quantile->set_quantile(q);
        quantile->set_value(v);
      }
      break;
    }
    // Buckets are copied as given, so their counts must already be cumulative: observations 1 and
    // 3 with bounds 2 and 4 are passed as (2, 1) and (4, 2).
    case Metric::Kind::kHistogram: {
      pb::Histogram* h = out->mutable_histogram();
      h->set_sample_count(count);
      h->set_sample_sum(value);
      for (const auto& [bound, cumulative] : buckets) {
        pb::Bucket* bucket = h->add_bucket();
        bucket->set_upper_bound(bound);
        bucket->set_cumulative_count(cumulative);
      }
      break;
    }
    case Metric::Kind::kInvalid:
      break;
  }
}

util::Status WriteMetric(const Metric& metric, pb::Metric* out) {
  using internal::MetricAccess;
  // Checked before anything is written, so a failed call leaves the message as it was.
  if (const util::Error* error = metric.error()) return *error;
  const std::vector<std::string>& names = metric.desc().sorted_label_names();
  // Names and values are paired by index, which needs both in the same label order and at least as
  // many names as values.
  for (std::size_t i = 0; i < metric.label_values().size(); ++i) {
    pb::LabelPair* pair = out->add_label();
    pair->set_name(names[i]);
    pair->set_value(metric.label_values()[i]);
  }
  SetValue(metric.kind(), MetricAccess::value(metric), MetricAccess::count(metric),
           MetricAccess::quantiles(metric), MetricAccess::buckets(metric), out);
  return util::Ok();
}

std::vector<pb::MetricFamily> ProtoFamilies(const GatherResult& gathered) {
  FamilyEncoder encoder(gathered, Format::kProtoDelimited);
  std::string bytes;
  // Each call appends to the same string, so the families lie one after another in index order,
  // the order in which they are read back below.
  for (std::size_t i = 0; i < encoder.size(); ++i) encoder.Encode(i, bytes);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<pb::MetricFamily> families(encoder.size());
  for (pb::MetricFamily& family : families) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) throw std::logic_error("no length before a family");
    // The limit confines the parser to this family; without it, parsing would run on into the next
    // length. Families of 5 and 7 bytes lie as a length of 5, 5 bytes, a length of 7, 7 bytes.
    // Bytes left before the limit mean the message ended too early.
    const auto limit = in.PushLimit(static_cast<int>(size));
    if (!family.ParseFromCodedStream(&in) || in.BytesUntilLimit() != 0) {
      throw std::logic_error("a family does not read back");
    }
    in.PopLimit(limit);
  }
  if (!in.ExpectAtEnd()) throw std::logic_error("bytes after the last family");
  return families;
}

std::string LibprotobufEncoding(const pb::MetricFamily& family, Format format) {
  std::string out;
  if (format == Format::kProtoDelimited) {
    {
      // The stream settles the string's size when it goes.
      google::protobuf::io::StringOutputStream stream(&out);
      if (!google::protobuf::util::SerializeDelimitedToZeroCopyStream(family, &stream)) {
        throw std::logic_error("libprotobuf cannot serialize the family");
      }
    }
    return out;
  }
  if (format == Format::kText) throw std::logic_error("not a protocol-buffer format");
  google::protobuf::TextFormat::Printer printer;
  const bool single_line = format == Format::kProtoCompactText;
  printer.SetSingleLineMode(single_line);
  if (!printer.PrintToString(family, &out)) throw std::logic_error("libprotobuf cannot print");
  // A family with no fields set prints as no text, so back() must not be called on it; the result
  // is then the newline alone.
  if (single_line && !out.empty() && out.back() == ' ') out.pop_back();
  out += '\n';
  return out;
}

}  // namespace mirt::metrics::test_support
