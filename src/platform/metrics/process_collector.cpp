#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace mirt::metrics {
namespace {

// The kernel reports times in clock ticks of USER_HZ, which is 100 on Linux.
constexpr double kTicksPerSecond = 100.0;

// Plain reads rather than a file stream: the files are small, and streams
// would bring the locale and stream buffer code into every scrape. The kernel
// makes a /proc file afresh at every read from its start and hands over as
// much of it as was asked for, so a read that returns less than that has
// reached the end without a further read to say so. `buffer` holds the text;
// a file that does not fit fails.
std::optional<std::string_view> ReadWhole(const util::UniqueFd& file, std::span<char> buffer) {
  if (!file.valid()) return std::nullopt;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const std::size_t wanted = buffer.size() - size;
    const ssize_t n = ::pread(file.get(), buffer.data() + size, wanted, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    size += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < wanted) return std::string_view(buffer.data(), size);
  }
  return std::nullopt;
}

// Succeeds only when the whole text is one number in range for T: "12kB" fails, and so does "-1"
// for an unsigned T. `out` may have been written even on failure, so use it only after true.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated field of `text`, which loses it; empty at the end.
std::string_view NextField(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::size_t end = i;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string_view field = text.substr(i, end - i);
  text.remove_prefix(end);
  return field;
}

struct ProcStat {
  std::uint64_t utime, stime, starttime, vsize;
  std::int64_t rss;
};

// <pid>/stat: "pid (comm) state ppid ...". The command may hold blanks and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> ParseStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Field 3 (state) comes first; utime is field 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  std::string_view f[22];
  for (std::string_view& field : f) {
    field = NextField(text);
    if (field.empty()) return std::nullopt;
  }
  ProcStat s{};
  if (!ParseNumber(f[11], s.utime) || !ParseNumber(f[12], s.stime) ||
      !ParseNumber(f[19], s.starttime) || !ParseNumber(f[20], s.vsize) ||
      !ParseNumber(f[21], s.rss)) {
    return std::nullopt;
  }
  return s;
}

// Read with getdents64 into a buffer on the stack from the directory's start: opendir would
// also stat the directory and allocate a buffer of 32 KiB on every scrape.
std::optional<std::size_t> CountEntries(const util::UniqueFd& dir) {
  if (!dir.valid() || ::lseek(dir.get(), 0, SEEK_SET) != 0) return std::nullopt;
  alignas(dirent64) char buffer[16384];
  std::size_t count = 0;
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return count;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") ++count;
      at += entry->d_reclen;
    }
  }
}

// A metric that cannot be made is left out without an error.
void SendMetric(MetricSink& sink, const Desc& desc, ValueType type, double value) {
  if (auto m = NewConstMetric(desc, type, value); m.ok()) sink.Send(std::move(m).value());
}

int Pid(const ProcessCollectorOptions& options) {
  return options.pid != 0 ? options.pid : static_cast<int>(getpid());
}

// <proc_root>/<pid>
std::string ProcDir(const ProcessCollectorOptions& options) {
  return options.proc_root + "/" + std::to_string(Pid(options));
}

}  // namespace

std::optional<std::int64_t> BootTimeFromClocks() {
  // The two clocks differ by a constant the kernel keeps; reading the boot clock on both
  // sides of the real one, their mean is the boot clock at the real one's instant to within
  // nanoseconds, so the whole second cannot come out one off.
  constexpr std::int64_t kNanos = 1'000'000'000;
  const auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNanos + t.tv_nsec;
  };
  timespec boot_before, real, boot_after;
  if (::clock_gettime(CLOCK_BOOTTIME, &boot_before) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot_after) != 0) {
    return std::nullopt;
  }
  const std::int64_t boot = nanos(boot_before) + (nanos(boot_after) - nanos(boot_before)) / 2;
  const std::int64_t booted = nanos(real) - boot;
  // Rounded down, as the kernel gives the line's seconds, also before 1970.
  return booted / kNanos - (booted % kNanos < 0 ? 1 : 0);
}

std::optional<SoftLimits> SoftLimitsOf(int pid) {
  // RLIM_INFINITY is 2^64-1 on Linux, the value "unlimited" stands for.
  static_assert(RLIM_INFINITY == std::numeric_limits<std::uint64_t>::max());
  rlimit files, address_space;
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &files) != 0 ||
      ::prlimit(pid, RLIMIT_AS, nullptr, &address_space) != 0) {
    return std::nullopt;
  }
  return SoftLimits{.open_files = files.rlim_cur, .address_space = address_space.rlim_cur};
}

ProcessCollector::ProcessCollector(ProcessCollectorOptions options)
    : pid_(Pid(options)),
      boot_time_(options.boot_time),
      soft_limits_(options.soft_limits),
      page_size_(sysconf(_SC_PAGESIZE)),
      cpu_seconds_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   {}),
      open_fds_("process_open_fds", "Number of open file descriptors.", {}),
      max_fds_("process_max_fds", "Maximum number of open file descriptors.", {}),
      virtual_memory_("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}),
      virtual_memory_max_("process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.", {}),
      resident_memory_("process_resident_memory_bytes", "Resident memory size in bytes.", {}),
      start_time_("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", {}) {
  struct stat st;
  available_ = ::stat(options.proc_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!available_) return;
  const std::string dir = ProcDir(options);
  stat_file_ = util::UniqueFd(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  fd_dir_ = util::UniqueFd(::open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs;
  fd_dir_on_proc_ =
      fd_dir_.valid() && ::fstatfs(fd_dir_.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Announces all seven descriptors whatever available_ says, so registration does not depend on
// what a collection can later read.
void ProcessCollector::Describe(DescSink& sink) const {
  for (const Desc* d : {&cpu_seconds_, &virtual_memory_, &resident_memory_, &start_time_,
                        &open_fds_, &max_fds_, &virtual_memory_max_}) {
    sink.Send(*d);
  }
}

void ProcessCollector::Collect(MetricSink& sink) const {
  if (!available_) return;
  char buffer[4096];
  if (auto text = ReadWhole(stat_file_, buffer)) {
    if (auto stat = ParseStat(*text)) {
      SendMetric(sink, cpu_seconds_, ValueType::kCounter,
                 static_cast<double>(stat->utime + stat->stime) / kTicksPerSecond);
      SendMetric(sink, virtual_memory_, ValueType::kGauge, static_cast<double>(stat->vsize));
      SendMetric(sink, resident_memory_, ValueType::kGauge,
                 static_cast<double>(stat->rss) * static_cast<double>(page_size_));
      if (const auto booted = boot_time_()) {
        SendMetric(
            sink, start_time_, ValueType::kGauge,
            static_cast<double>(*booted) + static_cast<double>(stat->starttime) / kTicksPerSecond);
      }
    }
  }
  // Since Linux 6.2 the size of a process's fd directory is the number of its descriptors,
  // which the kernel counts in its table without making an entry for each; before, it is 0.
  std::optional<std::size_t> fds;
  struct stat fd_dir;
  if (fd_dir_on_proc_ && ::fstat(fd_dir_.get(), &fd_dir) == 0 && fd_dir.st_size > 0) {
    fds = static_cast<std::size_t>(fd_dir.st_size);
  } else {
    // The directory's offset is the descriptor's, shared by collections at once.
    std::lock_guard lock(fd_dir_mutex_);
    fds = CountEntries(fd_dir_);
  }
  if (fds) {
    SendMetric(sink, open_fds_, ValueType::kGauge, static_cast<double>(*fds));
  }
  if (const auto limits = soft_limits_(pid_)) {
    SendMetric(sink, max_fds_, ValueType::kGauge, static_cast<double>(limits->open_files));
    SendMetric(sink, virtual_memory_max_, ValueType::kGauge,
               static_cast<double>(limits->address_space));
  }
}

}  // namespace mirt::metrics
