/*
 * Table tests for the two choices made from request headers: the format from Accept and the use of
 * gzip from Accept-Encoding. Each row pairs a header with the wanted result, and a failing row
 * prints its header. Text is the fallback when no range fits.
 */
#include "platform/metrics/negotiate.h"

#include <gtest/gtest.h>

namespace mirt::metrics {
namespace {

TEST(NegotiateTest, FormatByAccept) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  // A protobuf range must match in type, proto and encoding, though blanks around the separators
  // are allowed, and a wildcard does not select it. Ranges are tried from the highest quality
  // down: text with version 0.0.3 does not fit even at q=1, so compact-text at 0.1 wins. A quality
  // of 0 comes last but can still be chosen, as the row with "q=bad" shows.
  const std::vector<std::pair<std::string, Format>> cases = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"*", Format::kText},
      {"application/openmetrics-text; version=1.0.0", Format::kText},
      {"application/*;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText},
      {proto + ";encoding=delimited", Format::kProtoDelimited},
      {proto + ";encoding=text", Format::kProtoText},
      {proto + ";encoding=compact-text", Format::kProtoCompactText},
      {" application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
       "encoding = delimited ",
       Format::kProtoDelimited},
      {proto, Format::kText},                          // no encoding
      {proto + ";encoding=Delimited", Format::kText},  // case-sensitive
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      // Quality orders the ranges; equal qualities keep the header's order.
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", Format::kProtoDelimited},
      {proto + ";encoding=delimited;q=0.3,text/plain;version=0.0.4;q=0.7", Format::kText},
      {"text/plain;q=0.5," + proto + ";encoding=text;q=0.5", Format::kText},
      {proto + ";encoding=text;q=0.5,text/plain;q=0.5", Format::kProtoText},
      {"text/plain;version=0.0.3;q=1," + proto + ";encoding=compact-text;q=0.1",
       Format::kProtoCompactText},
      // An unreadable quality counts as 0.
      {proto + ";encoding=delimited;q= 0.9,text/plain;q=0.1", Format::kText},
      {"text/html;q=0.1," + proto + ";encoding=delimited;q=bad", Format::kProtoDelimited},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
       "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText},
  };
  for (const auto& [accept, format] : cases) {
    EXPECT_EQ(NegotiateFormat(accept), format) << accept;
  }
}

TEST(NegotiateTest, GzipByAcceptEncoding) {
  // One accepting entry is enough, so "gzip;q=0, gzip" passes. Zero refuses in each spelling
  // listed, while an unreadable quality accepts. Blanks may surround an entry but not stand
  // between the name and its semicolon.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip, br", true},
      {" gzip ;q=1", false},
      {"gzip;q=0.5", true},
      {"\tgzip\t", true},
      {"x-gzip", false},
      {"gzipped", false},
      {"GZIP", false},
      {"identity,gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip; Q=0", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, gzip", true},
      {"gzip;q=zero", true},
  };
  for (const auto& [header, gzip] : cases) EXPECT_EQ(AcceptsGzip(header), gzip) << header;
}

}  // namespace
}  // namespace mirt::metrics
