/*
 * Decides whether a repeated entry is written by counting it in a slot picked by level and message
 * hash. Admit finds the slot, Count continues or restarts its one-second window, and the number
 * returned is held against the two limits.
 */
#include "platform/log/sampler.h"

#include <cstdlib>
#include <new>

namespace mirt::log {
namespace {

std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

Sampler::Sampler(std::uint64_t initial, std::uint64_t thereafter)
    : initial_(initial),
      thereafter_(thereafter),
      slots_(static_cast<Slot*>(std::calloc(kLevels * kSlots, sizeof(Slot)))) {
  if (!slots_) throw std::bad_alloc();
}

void Sampler::FreeSlots::operator()(Slot* slots) const noexcept { std::free(slots); }

std::uint64_t Sampler::Count(Slot& slot_memory, std::int64_t time_ns) {
  std::atomic_ref<std::int64_t> window(slot_memory.window_end);
  std::atomic_ref<std::uint64_t> count(slot_memory.count);
  std::int64_t window_end = window.load(std::memory_order_acquire);
  if (time_ns < window_end) return count.fetch_add(1, std::memory_order_relaxed) + 1;
  // This entry opens a new window. Of several threads racing here one wins the exchange; the
  // others' entries fall into the window it opened and are counted on top.
  count.store(1, std::memory_order_relaxed);
  if (!window.compare_exchange_strong(window_end, time_ns + kWindowNs, std::memory_order_acq_rel)) {
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level level, std::string_view message, std::int64_t time_ns) {
  const auto level_index = static_cast<std::size_t>(static_cast<int>(level) + 1);
  if (level_index >= kLevels) return true;
  Slot& slot = slots_[level_index * kSlots + Fnv1a32(message) % kSlots];
  const std::uint64_t n = Count(slot, time_ns);
  if (n <= initial_) return true;
  // With initial 100 and thereafter 100, entries 101 to 199 are dropped and 200 passes, as (200 -
  // 100) % 100 is 0. The zero test comes first because a remainder by zero is undefined.
  return thereafter_ != 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace mirt::log
