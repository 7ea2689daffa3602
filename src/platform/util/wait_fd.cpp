/*
 * Polls one descriptor in a loop, working out the time left before each poll.
 */
#include "platform/util/wait_fd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace mirt::util {

bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounds up, so 0.3 ms left still polls for 1 ms instead of giving up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

}  // namespace mirt::util
