// The C library's texts for errno values, as every layer's error texts quote them.
#pragma once

#include <string>

namespace mirt::util {

// The text for errno `code` starting in lower case, as Go writes system errors ("no such file
// or directory", "address already in use"); a leading acronym ("RFS specific error") stays.
std::string SystemErrorText(int code);

}  // namespace mirt::util
