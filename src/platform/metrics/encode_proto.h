// The data model's protocol-buffer forms of a gathered family, written by hand
// from the gathering's own form: the wire encoding of one MetricFamily message
// and its two text forms, byte for byte as libprotobuf 3.21 writes them for
// the fields the exposition sets. Private to platform/metrics.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/metrics/gathered.h"

namespace mirt::metrics::internal {

// Appends the family's MetricFamily message preceded by its length as a
// varint. `sizes` is scratch room for one size per series; kept between calls,
// it spares the allocations of later families.
void AppendDelimited(const GatheredFamily& family, std::vector<std::size_t>& sizes,
                     std::string& out);

// Appends the family as TextFormat::Printer prints the message with its
// default options (single_line: in its single-line mode, without that mode's
// trailing blank), then a newline.
void AppendProtoText(const GatheredFamily& family, bool single_line, std::string& out);

}  // namespace mirt::metrics::internal
