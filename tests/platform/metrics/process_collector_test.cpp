/*
 * Checks the process collector against two sources: the real /proc of the test process and a
 * made-up tree whose numbers are known. The free functions at the top parse /proc/stat and
 * /proc/self/limits on their own, giving the tests a second reading to compare with. The collector
 * tests register a collector, gather, and flatten the result into a map from metric name to value.
 * The fixture writes the fake tree afresh for each test and injects boot time and limits, so exact
 * values can be expected there.
 */
#include "platform/metrics/process_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "platform/metrics/registry.h"
#include "support/metrics_proto.h"
#include "test_collector.h"

namespace mirt::metrics {
namespace {

namespace fs = std::filesystem;

// Takes only the first series of each family, which is enough because these metrics carry one
// value each. A gathering error fails the test but the values are still returned.
std::map<std::string, double> CollectFrom(const Registry& registry) {
  const GatherResult gathered = registry.Gather();
  EXPECT_FALSE(gathered.error());
  std::map<std::string, double> values;
  for (const auto& f : test_support::ProtoFamilies(gathered)) {
    const auto& m = f.metric(0);
    values[f.name()] = m.has_counter() ? m.counter().value() : m.gauge().value();
  }
  return values;
}

std::map<std::string, double> Collect(const ProcessCollectorOptions& options) {
  Registry registry;
  registry.MustRegister(std::make_unique<ProcessCollector>(options));
  return CollectFrom(registry);
}

// The btime line of the real /proc/stat.
std::optional<std::int64_t> BtimeOfProcStat() {
  std::ifstream stat("/proc/stat");
  std::string key;
  std::int64_t value;
  // Reads the first word of a line and skips the rest unless it is btime. If no number follows
  // btime, the stream is left failed, the loop ends and the result is empty.
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

TEST(BootTimeTest, TheClocksGiveTheBtimeOfProcStat) {
  const auto before = BtimeOfProcStat();
  const auto clocks = BootTimeFromClocks();
  const auto after = BtimeOfProcStat();  // differs from before only if the clock was set
  ASSERT_TRUE(before && clocks && after);
  EXPECT_TRUE(*clocks == *before || *clocks == *after)
      << "clocks " << *clocks << ", /proc/stat " << *before << " then " << *after;
}

// The soft limit of the line `name` of the real /proc/self/limits; "unlimited" is 2^64-1.
std::optional<std::uint64_t> SoftLimitInProc(const std::string& name) {
  std::ifstream limits("/proc/self/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(name)) continue;
    // Cuts off the name first, since it holds blanks itself; the first word after it is then the
    // soft limit, ahead of the hard limit and the unit.
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::numeric_limits<std::uint64_t>::max();
    return std::stoull(soft);
  }
  return std::nullopt;
}

TEST(SoftLimitsTest, TheKernelGivesTheNumbersOfTheLimitsFile) {
  // A finite address-space limit, far above what the test uses, so that both are numbers.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  for (const rlim_t soft : {RLIM_INFINITY, rlim_t{1} << 46}) {
    rlimit changed = saved;
    // A soft limit may not exceed the hard one, so a finite hard limit takes the place of
    // infinity. The second pass asks for 2^46 bytes, which is 64 TiB.
    changed.rlim_cur = std::min(soft, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &changed), 0);
    const auto limits = SoftLimitsOf(getpid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->open_files, SoftLimitInProc("Max open files"));
    EXPECT_EQ(limits->address_space, SoftLimitInProc("Max address space"));
    // Compares with the value just set, so that the test does not rest on the limits file alone.
    EXPECT_EQ(limits->address_space, changed.rlim_cur);
  }
  // The limit belongs to the whole process, so it is put back for the tests that run after this
  // one.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
}

TEST(ProcessCollectorTest, ThisProcess) {
  // The registry stays in this scope, unlike in Collect, so that files the collector holds open
  // are still there when the fd directory is listed below.
  Registry registry;
  registry.MustRegister(std::make_unique<ProcessCollector>());
  const auto v = CollectFrom(registry);
  // What the fd directory lists while the collector is there, less the listing's own.
  const auto listed = std::distance(fs::directory_iterator("/proc/self/fd"), {});
  EXPECT_EQ(v.at("process_open_fds"), static_cast<double>(listed - 1));
  ASSERT_EQ(v.size(), 7u);
  EXPECT_GE(v.at("process_cpu_seconds_total"), 0);
  EXPECT_GE(v.at("process_open_fds"), 3);
  EXPECT_GE(v.at("process_max_fds"), v.at("process_open_fds"));
  EXPECT_GT(v.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(v.at("process_virtual_memory_bytes"), v.at("process_resident_memory_bytes"));
  EXPECT_GT(v.at("process_virtual_memory_max_bytes"), 0);
  const double now = static_cast<double>(std::time(nullptr));
  // time() cuts off the fraction: a process started at 100.4 and checked at 100.9 sees 100, hence
  // the second of slack.
  EXPECT_LE(v.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(v.at("process_start_time_seconds"), now - 3600);
}

class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs running side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() /
            ("mirt_proc_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "42" / "fd");
    for (const char* fd : {"0", "1", "2", "7"}) Write("42/fd/" + std::string(fd), "");
    // The command holds blanks and parentheses.
    Write("42/stat",
          "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 1 0 12345 "
          "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    // Truncates and rewrites the file in place, and closes it at the end of the statement. A
    // collector that already has the file open therefore finds the new text in it.
    std::ofstream(root_ / path) << text;
  }
  ProcessCollectorOptions Options() const {
    return {
        root_.string(), 42, [] { return std::optional<std::int64_t>(1700000000); },
        [](int pid) {
          EXPECT_EQ(pid, 42);
          return std::optional<SoftLimits>({.open_files = 1024, .address_space = RLIM_INFINITY});
        }};
  }

  fs::path root_;
};

TEST_F(FakeProcTest, AllSevenFromTheFiles) {
  const auto v = Collect(Options());
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // At 100 clock ticks a second, 250 user and 150 system ticks make 4 seconds, and a start 12345
  // ticks after boot adds 123.45 to the boot time. Resident memory is counted in pages, so 2560 is
  // multiplied by the page size.
  EXPECT_EQ(v, (std::map<std::string, double>{
                   {"process_cpu_seconds_total", 4.0},
                   {"process_open_fds", 4},
                   {"process_max_fds", 1024},
                   {"process_virtual_memory_bytes", 104857600},
                   {"process_virtual_memory_max_bytes", 18446744073709551615.0},
                   {"process_resident_memory_bytes", 2560 * page},
                   {"process_start_time_seconds", 1700000000 + 123.45},
               }));
  Registry registry;
  registry.MustRegister(std::make_unique<ProcessCollector>(Options()));
  const std::string text = test_support::ToText(registry.Gather());
  // A double cannot hold 2^64-1; the nearest one is 2^64, which is what the text shows.
  EXPECT_NE(text.find("process_virtual_memory_max_bytes 1.8446744073709552e+19\n"),
            std::string::npos);
  EXPECT_NE(text.find("process_start_time_seconds 1.70000012345e+09\n"), std::string::npos);
}

// The files stay open between collections; each one reads them afresh.
TEST_F(FakeProcTest, EveryCollectionReadsTheFilesAgain) {
  Registry registry;
  registry.MustRegister(std::make_unique<ProcessCollector>(Options()));
  EXPECT_EQ(CollectFrom(registry).at("process_cpu_seconds_total"), 4.0);
  // User time grows from 250 to 1250 ticks, so (1250 + 150) / 100 gives 14 seconds.
  Write("42/stat",
        "42 (a) S 1 42 42 0 -1 4194560 100 0 0 0 1250 150 0 0 20 0 1 0 12345 "
        "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  Write("42/fd/9", "");
  const auto v = CollectFrom(registry);
  EXPECT_EQ(v.at("process_cpu_seconds_total"), 14.0);
  EXPECT_EQ(v.at("process_open_fds"), 5);
  EXPECT_EQ(CollectFrom(registry).at("process_open_fds"), 5);
}

TEST_F(FakeProcTest, UnreadableOrBrokenFilesLeaveOutTheirMetrics) {
  ProcessCollectorOptions options = Options();
  // No boot time costs the start time, no soft limits cost both maxima, and no fd directory costs
  // the open count: 7 - 4 leaves 3.
  options.boot_time = [] { return std::optional<std::int64_t>(); };
  options.soft_limits = [](int) { return std::optional<SoftLimits>(); };
  fs::remove_all(root_ / "42" / "fd");
  auto v = Collect(options);
  EXPECT_EQ(v.size(), 3u);  // cpu, virtual and resident memory from 42/stat; no boot time
  EXPECT_EQ(v.count("process_start_time_seconds"), 0u);

  // The line ends before the CPU, memory and start fields, so the last three metrics go too, still
  // without a gathering error.
  Write("42/stat", "42 (x) S 1 2\n");
  v = Collect(options);
  EXPECT_TRUE(v.empty());
}

TEST(ProcessCollectorTest, NoProcFilesystemNoMetrics) {
  EXPECT_TRUE(Collect({"/nonexistent/proc", 1}).empty());
}

}  // namespace
}  // namespace mirt::metrics
