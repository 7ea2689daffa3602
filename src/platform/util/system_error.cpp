/*
 * Takes the system category's message for an errno value and lowers its first letter unless a
 * second capital follows it.
 */
#include "platform/util/system_error.h"

#include <system_error>

#include "platform/util/ascii.h"

namespace mirt::util {

std::string SystemErrorText(int code) {
  std::string text = std::system_category().message(code);
  const auto upper = [&text](std::size_t i) {
    return i < text.size() && text[i] >= 'A' && text[i] <= 'Z';
  };
  if (upper(0) && !upper(1)) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace mirt::util
