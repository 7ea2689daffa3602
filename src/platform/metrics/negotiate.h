// Choosing the exposition format and the compression from request headers.
#pragma once

#include <string_view>

namespace mirt::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// The "Content-Type" that announces `format`.
std::string_view ContentType(Format format);

// The format for an "Accept" header: its media ranges by descending quality
// (header order among equals), the first that names a format exactly wins;
// wildcards name none. Falls back to the text format.
Format NegotiateFormat(std::string_view accept);

// Whether an "Accept-Encoding" header has an entry "gzip" or "gzip;..."
// whose weight is not 0 ("gzip;q=0" refuses gzip).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace mirt::metrics
