/*
 * Turns the two request headers of a scrape into decisions: which exposition format to write, and
 * whether to compress it. An Accept header is cut into media ranges, sorted by quality and walked
 * until one names a supported format, whose matching response header ContentType then supplies.
 * Accept-Encoding goes through a separate, simpler scan that needs no sorting, because one entry
 * that is not refused settles the answer. The pieces are views into the caller's header text, and
 * nothing is kept between calls.
 */
#include "platform/metrics/negotiate.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mirt::metrics {
namespace {

// Compared byte for byte with what the client sends; the literals in ContentType spell out both
// values again, so they have to change together.
constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

// Always returns at least one part, so callers may read element 0 unchecked: empty text gives one
// empty part, and "a,,b" gives "a", "" and "b". The parts point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A quality value as the whole text, or 0 when it is not a number.
float ParseQuality(std::string_view text) {
  const std::string s(text);
  // strtof would skip leading white space by itself, so it is turned away here to hold the whole
  // text to being a number.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return 0;
  char* end = nullptr;
  const float q = std::strtof(s.c_str(), &end);
  return end == s.c_str() + s.size() ? q : 0;
}

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  float q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // Absent gives nullopt, which equals no string, so the comparisons in NegotiateFormat need no
  // separate check.
  std::optional<std::string_view> Param(std::string_view name) const {
    // A parameter given twice counts with its last value.
    std::optional<std::string_view> value;
    for (const auto& [n, v] : params) {
      if (n == name) value = v;
    }
    return value;
  }
};

std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view part : Split(accept, ',')) {
    const auto pieces = Split(part, ';');
    const auto type_subtype = Split(pieces[0], '/');
    MediaRange range;
    range.type = TrimBlanks(type_subtype[0]);
    if (type_subtype.size() == 1 && range.type == "*") {
      range.subtype = "*";
    } else if (type_subtype.size() == 2) {
      range.subtype = TrimBlanks(type_subtype[1]);
    } else {
      continue;
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = TrimBlanks(pieces[i].substr(0, eq));
      const std::string_view value = pieces[i].substr(eq + 1);
      if (name == "q") {
        range.q = ParseQuality(value);
      } else {
        range.params.emplace_back(name, TrimBlanks(value));
      }
    }
    ranges.push_back(std::move(range));
  }
  // Must be stable, since equal qualities keep header order: "a/b;q=0.5, c/d, e/f" becomes c/d,
  // e/f, a/b.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return ranges;
}

}  // namespace

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    // Leaves the switch for the shared return below, so the function returns a value on every
    // path.
    case Format::kText:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

Format NegotiateFormat(std::string_view accept) {
  for (const MediaRange& range : ParseAccept(accept)) {
    if (std::string(range.type) + "/" + std::string(range.subtype) == kProtoType &&
        range.Param("proto") == kProtoMessage) {
      // A protobuf range with a missing or unknown encoding does not end the search; the next
      // range gets its turn.
      const auto encoding = range.Param("encoding");
      if (encoding == "delimited") return Format::kProtoDelimited;
      if (encoding == "text") return Format::kProtoText;
      if (encoding == "compact-text") return Format::kProtoCompactText;
    }
    if (range.type == "text" && range.subtype == "plain") {
      const auto version = range.Param("version");
      // No version, or an empty one, means the text format; another version, such as 1.0.0, passes
      // the range over.
      if (!version || version->empty() || *version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (std::string_view part : Split(accept_encoding, ',')) {
    part = TrimSpace(part);
    if (part == "gzip") return true;
    if (part.substr(0, 5) != "gzip;") continue;
    // A weight of 0 is a refusal (RFC 9110, 12.4.2); one that is no number is
    // ignored.
    bool refused = false;
    for (std::string_view parameter : Split(part.substr(5), ';')) {
      const std::size_t eq = parameter.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = TrimBlanks(parameter.substr(0, eq));
      if (name != "q" && name != "Q") continue;
      const std::string value(TrimBlanks(parameter.substr(eq + 1)));
      char* end = nullptr;
      const float q = std::strtof(value.c_str(), &end);
      // With value "0.0" the entry is refused, with "abc" or "0.5" it is not. Each q parameter
      // overwrites the flag, so the last one decides.
      refused = !value.empty() && end == value.c_str() + value.size() && q == 0;
    }
    if (!refused) return true;
  }
  return false;
}

}  // namespace mirt::metrics
