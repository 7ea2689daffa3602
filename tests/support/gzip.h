// Reading gzip answers back in tests.
#pragma once

#include <string>

namespace mirt::test_support {

// The inflated bytes of a gzip stream; what could be inflated after "broken gzip: " when the
// stream is broken or cut off.
std::string Gunzip(const std::string& compressed);

}  // namespace mirt::test_support
