// The standard process metrics (CPU time, file descriptors, memory, start
// time), read on every collection: from the Linux process filesystem (the
// process's stat file, and its fd directory's size or else its entries) and,
// for what the kernel keeps as numbers, from the kernel itself (the boot time,
// the limits).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/metrics/collector.h"
#include "platform/util/unique_fd.h"

namespace mirt::metrics {

// The time the system booted, in whole seconds since the epoch: the value of the btime line
// of /proc/stat, read as the kernel reckons that line (CLOCK_REALTIME less CLOCK_BOOTTIME),
// without having it print the statistics of every CPU. It follows the real-time clock as the
// line does when the clock is set. nullopt when a clock cannot be read.
std::optional<std::int64_t> BootTimeFromClocks();

// The soft limits of a process that the collector reports: those of "Max open files" and
// "Max address space" in its limits file, where "unlimited" is 2^64-1 (RLIM_INFINITY).
struct SoftLimits {
  std::uint64_t open_files = 0;
  std::uint64_t address_space = 0;
};

// The soft limits of process `pid` as the kernel keeps them (prlimit): the numbers of its
// limits file, without having the kernel format all sixteen lines of it. nullopt when they
// cannot be read (no such process, or one of another user).
std::optional<SoftLimits> SoftLimitsOf(int pid);

struct ProcessCollectorOptions {
  std::string proc_root = "/proc";
  int pid = 0;  // 0: this process, as it is when the collector is made
  // Read on every collection; process_start_time_seconds is left out when it gives nullopt.
  std::optional<std::int64_t> (*boot_time)() = &BootTimeFromClocks;
  // Read on every collection, for the pid above; process_max_fds and
  // process_virtual_memory_max_bytes are left out when it gives nullopt.
  std::optional<SoftLimits> (*soft_limits)(int pid) = &SoftLimitsOf;
};

// Collect may run on several threads at once. A source that cannot be read or
// parsed leaves out the metrics it feeds; when the process filesystem is
// missing at construction nothing is collected. The process's stat file and
// fd directory stay open from construction, and process_open_fds counts them.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOptions options = {});

  void Describe(DescSink& sink) const override;
  void Collect(MetricSink& sink) const override;
  bool ReturnsAtOnce() const override { return true; }

 private:
  int pid_;
  std::optional<std::int64_t> (*boot_time_)();
  std::optional<SoftLimits> (*soft_limits_)(int pid);
  bool available_;
  // <proc_root>/<pid>/stat and fd, opened once: each collection reads them again from their
  // start, without the lookup of their paths (most of what opening them costs).
  util::UniqueFd stat_file_;
  util::UniqueFd fd_dir_;
  bool fd_dir_on_proc_ = false;  // a process filesystem's, not a test's stand-in
  mutable std::mutex fd_dir_mutex_;
  long page_size_;
  Desc cpu_seconds_;
  Desc open_fds_;
  Desc max_fds_;
  Desc virtual_memory_;
  Desc virtual_memory_max_;
  Desc resident_memory_;
  Desc start_time_;
};

}  // namespace mirt::metrics
