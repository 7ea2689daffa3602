// Waiting for a descriptor to be ready within a deadline, for the HTTP server and client.
#pragma once

#include <chrono>

namespace mirt::util {

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT, ...); false once
// `deadline` has passed. A failing poll counts as ready: the next read or write on `fd`
// reports the error.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace mirt::util
