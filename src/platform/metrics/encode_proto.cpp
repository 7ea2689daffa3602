#include "platform/metrics/encode_proto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/util/escape.h"
#include "platform/util/float_text.h"

namespace mirt::metrics::internal {
namespace {

// ---------------------------------------------------------------------------
// The messages of metrics.proto as far as the exposition fills them. Every
// field it sets is written, defaults included (they are proto2 fields with
// presence), in the order of their numbers, as libprotobuf does.

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

constexpr char Tag(std::uint8_t field, WireType type) {
  return static_cast<char>(field << 3 | type);
}

constexpr char kFamilyName = Tag(1, kLengthDelimited);
constexpr char kFamilyHelp = Tag(2, kLengthDelimited);
constexpr char kFamilyType = Tag(3, kVarint);
constexpr char kFamilyMetric = Tag(4, kLengthDelimited);
constexpr char kMetricLabel = Tag(1, kLengthDelimited);
constexpr char kLabelName = Tag(1, kLengthDelimited);
constexpr char kLabelValue = Tag(2, kLengthDelimited);
// Gauge, Counter and Untyped hold only their value.
constexpr char kValue = Tag(1, kFixed64);
// Summary and Histogram begin alike; then come quantiles or buckets.
constexpr char kSampleCount = Tag(1, kVarint);
constexpr char kSampleSum = Tag(2, kFixed64);
constexpr char kQuantileOrBucket = Tag(3, kLengthDelimited);
constexpr char kQuantileQuantile = Tag(1, kFixed64);
constexpr char kQuantileValue = Tag(2, kFixed64);
constexpr char kBucketCumulativeCount = Tag(1, kVarint);
constexpr char kBucketUpperBound = Tag(2, kFixed64);

// A metric kind as the data model names it: the MetricType value and its
// name, and the field of Metric that holds the value, by number and name.
struct ProtoKind {
  std::uint8_t type;
  const char* type_name;
  char field;
  const char* field_name;
};

ProtoKind ProtoKindOf(Metric::Kind kind) {
  switch (kind) {
    case Metric::Kind::kCounter:
      return {0, "COUNTER", Tag(3, kLengthDelimited), "counter"};
    case Metric::Kind::kGauge:
      return {1, "GAUGE", Tag(2, kLengthDelimited), "gauge"};
    case Metric::Kind::kSummary:
      return {2, "SUMMARY", Tag(4, kLengthDelimited), "summary"};
    case Metric::Kind::kHistogram:
      return {4, "HISTOGRAM", Tag(7, kLengthDelimited), "histogram"};
    default:  // an invalid metric never reaches a gathered family
      return {3, "UNTYPED", Tag(5, kLengthDelimited), "untyped"};
  }
}

const Metric* DetailOf(const GatheredFamily& family, const GatheredSeries& series) {
  return series.detail == kNoDetail ? nullptr : &family.details[series.detail];
}

// A label value in a family's keys (see GatheredSeries): its length once
// decoded, whether it holds no '\0' (then the key holds its bytes as they
// are), and where the next value begins.
struct KeyValue {
  const char* data;
  std::size_t size;
  bool plain;
  const char* next;
};

KeyValue ReadKeyValue(const char* p) {
  KeyValue v{p, 0, true, nullptr};
  for (;;) {
    // Every value ends in "\0\0", so the search stops inside the key.
    const char* nul = p + std::strlen(p);
    v.size += static_cast<std::size_t>(nul - p);
    if (nul[1] == '\0') {
      v.next = nul + 2;
      return v;
    }
    v.plain = false;
    ++v.size;  // "\0\x01" stands for one '\0'
    p = nul + 2;
  }
}

// ---------------------------------------------------------------------------
// The wire encoding. Sizes are computed first, as libprotobuf's ByteSizeLong
// does, so every length is known before its message and the bytes are
// written once, into room made for exactly them.

std::size_t VarintSize(std::uint64_t v) {
  return static_cast<std::size_t>(std::bit_width(v | 1) + 6) / 7;
}

// A length-delimited field of `n` bytes with a one-byte tag.
std::size_t FieldSize(std::size_t n) { return 1 + VarintSize(n) + n; }

constexpr std::size_t kDoubleFieldSize = 9;
constexpr std::size_t kQuantileSize = 2 * kDoubleFieldSize;

std::size_t BucketSize(std::uint64_t cumulative_count) {
  return 1 + VarintSize(cumulative_count) + kDoubleFieldSize;
}

// The Summary or Histogram message of `detail`.
std::size_t DetailSize(Metric::Kind kind, const Metric& detail) {
  std::size_t size = 1 + VarintSize(MetricAccess::count(detail)) + kDoubleFieldSize;
  if (kind == Metric::Kind::kSummary) {
    size += MetricAccess::quantiles(detail).size() * FieldSize(kQuantileSize);
  } else {
    for (const auto& bucket : MetricAccess::buckets(detail)) {
      size += FieldSize(BucketSize(bucket.second));
    }
  }
  return size;
}

// `escape_free`: the family's keys hold no escaped '\0'.
std::size_t MetricSize(const GatheredFamily& family, const GatheredSeries& series,
                       bool escape_free) {
  const std::vector<std::string>& names = series.desc->sorted_label_names();
  std::size_t size = 0;
  std::size_t names_size = 0;
  std::size_t longest_name = 0;
  for (std::uint32_t i = 0; i < series.label_count; ++i) {
    names_size += names[i].size();
    longest_name = std::max(longest_name, names[i].size());
  }
  // The values together are the key without its separators. When even the
  // longest label pair that allows is below 128 bytes, every length takes one
  // byte, a pair costs 6 bytes beyond its name and value, and the key need not
  // be read: in a large family it is out of cache, and this pass would pay
  // for fetching it once more than the writing does.
  const std::size_t values_size = series.key_size - 2 * std::size_t{series.label_count};
  if (escape_free && 4 + longest_name + values_size < 128) {
    size = 6 * std::size_t{series.label_count} + names_size + values_size;
  } else {
    const char* p = family.keys.data() + series.key_offset;
    for (std::uint32_t i = 0; i < series.label_count; ++i) {
      const KeyValue v = ReadKeyValue(p);
      size += FieldSize(FieldSize(names[i].size()) + FieldSize(v.size));
      p = v.next;
    }
  }
  const Metric* detail = DetailOf(family, series);
  return size + FieldSize(detail == nullptr ? kDoubleFieldSize : DetailSize(family.kind, *detail));
}

char* WriteVarint(char* w, std::uint64_t v) {
  while (v >= 0x80) {
    *w++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *w++ = static_cast<char>(v);
  return w;
}

char* WriteLength(char* w, char tag, std::size_t n) {
  *w++ = tag;
  return WriteVarint(w, n);
}

char* WriteString(char* w, char tag, std::string_view s) {
  w = WriteLength(w, tag, s.size());
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

char* WriteDouble(char* w, char tag, double v) {
  *w++ = tag;
  auto bits = std::bit_cast<std::uint64_t>(v);  // little-endian on the wire
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
  std::memcpy(w, &bits, 8);
  return w + 8;
}

char* WriteKeyValue(char* w, const KeyValue& v) {
  w = WriteLength(w, kLabelValue, v.size);
  if (v.plain) {
    std::memcpy(w, v.data, v.size);
    return w + v.size;
  }
  for (const char* p = v.data; p != v.next - 2; ++p) {
    *w++ = *p;
    if (*p == '\0') ++p;  // skips the '\x01' after a '\0' of the value
  }
  return w;
}

char* WriteMetric(char* w, const GatheredFamily& family, const GatheredSeries& series,
                  const ProtoKind& kind) {
  const std::vector<std::string>& names = series.desc->sorted_label_names();
  const char* p = family.keys.data() + series.key_offset;
  for (std::uint32_t i = 0; i < series.label_count; ++i) {
    const KeyValue v = ReadKeyValue(p);
    w = WriteLength(w, kMetricLabel, FieldSize(names[i].size()) + FieldSize(v.size));
    w = WriteString(w, kLabelName, names[i]);
    w = WriteKeyValue(w, v);
    p = v.next;
  }
  const Metric* detail = DetailOf(family, series);
  if (detail == nullptr) {
    w = WriteLength(w, kind.field, kDoubleFieldSize);
    return WriteDouble(w, kValue, series.value);
  }
  w = WriteLength(w, kind.field, DetailSize(family.kind, *detail));
  *w++ = kSampleCount;
  w = WriteVarint(w, MetricAccess::count(*detail));
  w = WriteDouble(w, kSampleSum, series.value);
  if (family.kind == Metric::Kind::kSummary) {
    for (const auto& [quantile, value] : MetricAccess::quantiles(*detail)) {
      w = WriteLength(w, kQuantileOrBucket, kQuantileSize);
      w = WriteDouble(w, kQuantileQuantile, quantile);
      w = WriteDouble(w, kQuantileValue, value);
    }
  } else {
    for (const auto& [bound, count] : MetricAccess::buckets(*detail)) {
      w = WriteLength(w, kQuantileOrBucket, BucketSize(count));
      *w++ = kBucketCumulativeCount;
      w = WriteVarint(w, count);
      w = WriteDouble(w, kBucketUpperBound, bound);
    }
  }
  return w;
}

// ---------------------------------------------------------------------------
// The text forms.

// TextFormat's escaping (CEscape): printable ASCII as it is but for the quotes and the
// backslash; \n \r \t; every other byte in octal.
constexpr util::Escaper kTextFormat = [] {
  util::Escaper escaper;
  escaper.SetOctal(0x00, 0x1f);
  escaper.SetOctal(0x7f, 0xff);
  escaper.Set(
      {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'"', "\\\""}, {'\'', "\\'"}, {'\\', "\\\\"}});
  return escaper;
}();

// TextFormat's layout: in the multi-line form each field on a line of its
// own, indented by two blanks per enclosing message; in the single-line form
// each field followed by a blank.
class TextPrinter {
 public:
  TextPrinter(std::string& out, bool single_line) : out_(out), single_line_(single_line) {}

  void Open(std::string_view name) {
    Indent();
    out_.append(name);
    out_.append(" {", 2);
    EndField();
    ++depth_;
  }
  void Close() {
    --depth_;
    Indent();
    out_ += '}';
    EndField();
  }
  void String(std::string_view name, std::string_view value) {
    Key(name);
    out_ += '"';
    kTextFormat.Append(out_, value);
    out_ += '"';
    EndField();
  }
  // A string field whose value is the key value at `p`; returns where the
  // next value begins.
  const char* KeyValueString(std::string_view name, const char* p) {
    Key(name);
    out_ += '"';
    p = EscapeKeyValue(
        p, [this](const char* q) { return kTextFormat.AppendToNul(out_, q); },
        [this] { kTextFormat.Append(out_, std::string_view("\0", 1)); });
    out_ += '"';
    EndField();
    return p;
  }
  void Double(std::string_view name, double v) {
    Key(name);
    util::AppendFloat15Or17(out_, v);
    EndField();
  }
  void Unsigned(std::string_view name, std::uint64_t v) {
    Key(name);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    EndField();
  }
  void Enum(std::string_view name, std::string_view value) {
    Key(name);
    out_.append(value);
    EndField();
  }

 private:
  void Indent() {
    if (!single_line_) out_.append(2 * depth_, ' ');
  }
  void Key(std::string_view name) {
    Indent();
    out_.append(name);
    out_.append(": ", 2);
  }
  void EndField() { out_ += single_line_ ? ' ' : '\n'; }

  std::string& out_;
  bool single_line_;
  std::size_t depth_ = 0;
};

void PrintMetric(TextPrinter& printer, const GatheredFamily& family, const GatheredSeries& series,
                 const ProtoKind& kind) {
  printer.Open("metric");
  const std::vector<std::string>& names = series.desc->sorted_label_names();
  const char* p = family.keys.data() + series.key_offset;
  for (std::uint32_t i = 0; i < series.label_count; ++i) {
    printer.Open("label");
    printer.String("name", names[i]);
    p = printer.KeyValueString("value", p);
    printer.Close();
  }
  printer.Open(kind.field_name);
  if (const Metric* detail = DetailOf(family, series)) {
    printer.Unsigned("sample_count", MetricAccess::count(*detail));
    printer.Double("sample_sum", series.value);
    if (family.kind == Metric::Kind::kSummary) {
      for (const auto& [quantile, value] : MetricAccess::quantiles(*detail)) {
        printer.Open("quantile");
        printer.Double("quantile", quantile);
        printer.Double("value", value);
        printer.Close();
      }
    } else {
      for (const auto& [bound, count] : MetricAccess::buckets(*detail)) {
        printer.Open("bucket");
        printer.Unsigned("cumulative_count", count);
        printer.Double("upper_bound", bound);
        printer.Close();
      }
    }
  } else {
    printer.Double("value", series.value);
  }
  printer.Close();
  printer.Close();
}

}  // namespace

void AppendDelimited(const GatheredFamily& family, std::vector<std::size_t>& sizes,
                     std::string& out) {
  const std::string& name = family.desc->name();
  const std::string& help = family.desc->help();
  const ProtoKind kind = ProtoKindOf(family.kind);
  // A '\0' of a value is "\0\x01" in the keys: without any '\x01' there is
  // none.
  const bool escape_free = std::memchr(family.keys.data(), '\x01', family.keys.size()) == nullptr;
  sizes.clear();
  std::size_t size = FieldSize(name.size()) + FieldSize(help.size()) + 2;  // type < 128
  for (const GatheredSeries& series : family.series) {
    sizes.push_back(MetricSize(family, series, escape_free));
    size += FieldSize(sizes.back());
  }

  const std::size_t start = out.size();
  out.resize(start + VarintSize(size) + size);
  char* w = out.data() + start;
  w = WriteVarint(w, size);
  w = WriteString(w, kFamilyName, name);
  w = WriteString(w, kFamilyHelp, help);
  *w++ = kFamilyType;
  *w++ = static_cast<char>(kind.type);
  const std::size_t n = family.series.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The keys are in arrival order, the series in exposition order: ask for
    // a key some series ahead so that it is in cache when it is copied.
    constexpr std::size_t kAhead = 16;
    if (i + kAhead < n) {
      __builtin_prefetch(family.keys.data() + family.series[i + kAhead].key_offset);
    }
    w = WriteLength(w, kFamilyMetric, sizes[i]);
    w = WriteMetric(w, family, family.series[i], kind);
  }
  assert(w == out.data() + out.size());
}

void AppendProtoText(const GatheredFamily& family, bool single_line, std::string& out) {
  const ProtoKind kind = ProtoKindOf(family.kind);
  TextPrinter printer(out, single_line);
  printer.String("name", family.desc->name());
  printer.String("help", family.desc->help());
  printer.Enum("type", kind.type_name);
  const std::size_t start = out.size();
  for (const GatheredSeries& series : family.series) {
    PrintMetric(printer, family, series, kind);
    if (&series == &family.series.front()) {
      // Series of one family are alike in length: room for all of them at
      // once, judged by the first, spares the copies of a growing buffer.
      const std::size_t first = out.size() - start;
      out.reserve(out.size() + (first + first / 4) * (family.series.size() - 1));
    }
  }
  // The single-line form ends in a blank; the family ends in a newline
  // instead.
  if (single_line) {
    out.back() = '\n';
  } else {
    out += '\n';
  }
}

}  // namespace mirt::metrics::internal
