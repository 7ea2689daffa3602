#include "platform/log/sampler.h"

namespace mirt::log {
namespace {

std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

Sampler::Sampler(std::uint64_t initial, std::uint64_t thereafter)
    : initial_(initial),
      thereafter_(thereafter),
      slots_(std::make_unique<std::array<Slot, kLevels * kSlots>>()) {}

std::uint64_t Sampler::Count(Slot& slot, std::int64_t time_ns) {
  std::int64_t window_end = slot.window_end.load(std::memory_order_acquire);
  if (time_ns < window_end) return slot.count.fetch_add(1, std::memory_order_relaxed) + 1;
  // This entry opens a new window. Of several threads racing here one wins the exchange; the
  // others' entries fall into the window it opened and are counted on top.
  slot.count.store(1, std::memory_order_relaxed);
  if (!slot.window_end.compare_exchange_strong(window_end, time_ns + kWindowNs,
                                               std::memory_order_acq_rel)) {
    return slot.count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level level, std::string_view message, std::int64_t time_ns) {
  const auto level_index = static_cast<std::size_t>(static_cast<int>(level) + 1);
  if (level_index >= kLevels) return true;
  Slot& slot = (*slots_)[level_index * kSlots + Fnv1a32(message) % kSlots];
  const std::uint64_t n = Count(slot, time_ns);
  if (n <= initial_) return true;
  return thereafter_ != 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace mirt::log
