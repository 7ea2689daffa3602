// Thinning of repeated entries. Private to the log library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/log/level.h"

namespace mirt::log {

// Per level and message: within a window of one second that opens with the first entry
// after the previous window closed, the first `initial` entries pass, then each one whose
// count beyond `initial` is a multiple of `thereafter` (none when `thereafter` is 0).
// Counts live in 4096 slots per level, chosen by the FNV-1a hash of the message, so messages
// sharing a slot share a count. Thread-safe without locks.
//
// The slots (458 KiB) come from calloc, which hands out a block that large zeroed by the system
// without writing it, and are used through std::atomic_ref: only the pages of the slots that
// messages hash to ever become resident, where constructing atomics would write every page.
class Sampler {
 public:
  static constexpr std::int64_t kWindowNs = 1'000'000'000;
  static constexpr std::size_t kSlots = 4096;

  Sampler(std::uint64_t initial, std::uint64_t thereafter);

  // Counts the entry and says whether it is written.
  bool Admit(Level level, std::string_view message, std::int64_t time_ns);

 private:
  // Plain integers, so that zeroed memory already holds them; accessed atomically only.
  struct Slot {
    std::int64_t window_end;
    std::uint64_t count;
  };
  struct FreeSlots {
    void operator()(Slot* slots) const noexcept;
  };
  static constexpr std::size_t kLevels = 7;

  // Counts one entry in `slot` and returns its number within the current window.
  static std::uint64_t Count(Slot& slot, std::int64_t time_ns);

  std::uint64_t initial_;
  std::uint64_t thereafter_;
  std::unique_ptr<Slot[], FreeSlots> slots_;
};

}  // namespace mirt::log
