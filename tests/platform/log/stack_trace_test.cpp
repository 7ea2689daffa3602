#include "platform/log/stack_trace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Outside the namespace mirt::log on purpose: traces leave out the log library's frames by
// their namespace, and this file's frames must show.
namespace mirt {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Takes every descriptor the process may still open (below a lowered limit) until destroyed.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit low = original_;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken_.push_back(fd);
    if (errno != EMFILE) std::abort();
  }
  ~NoFreeDescriptors() {
    for (const int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &original_);
  }

 private:
  rlimit original_{};
  std::vector<int> taken_;
};

[[noreturn]] void Report(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

// Frames of their own: neither inlined nor left by a tail call.
[[gnu::noinline]] std::string TraceFromHere() {
  std::string trace = log::CaptureStackTrace();
  asm volatile("" ::: "memory");
  return trace;
}

[[gnu::noinline]] std::string TraceFromElsewhere() {
  std::string trace = log::CaptureStackTrace();
  asm volatile("nop" ::: "memory");  // not folded into the other
  return trace;
}

// A frame of this file, named, with its file and line.
constexpr const char* kThisFile = "platform/log/stack_trace_test.cpp:[0-9]+";

// Each case runs in a process of its own, started afresh, so that nothing was symbolised
// before it. Without a free descriptor the symboliser cannot open the files it reads names
// from; it must still trace, with what the loader's own tables name, and recover once
// descriptors are free again; files it opened before stay usable.
TEST(StackTraceDeathTest, DescriptorsRunningOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef MIRT_SANITIZED
  GTEST_SKIP() << "needs all file descriptors, which the sanitizer runtime uses too";
#endif
  // Nothing opened yet: bare addresses where the program's files would name the frames,
  // names of what the dynamic symbol tables export (glibc's start of the program), no line.
  // Then, with descriptors again, everything.
  EXPECT_EXIT(
      {
        std::string starved;
        {
          NoFreeDescriptors none;
          starved = TraceFromHere();
        }
        Report(starved + "\n--\n" + TraceFromHere());
      },
      ::testing::ExitedWithCode(0),
      AllOf(MatchesRegex("0x[0-9a-f]+\n(.*\n)*--\n.*"), HasSubstr("__libc_start_main\n"),
            Not(MatchesRegex("(.*\n)*.*:[0-9]+\n(.*\n)*--\n.*")),
            MatchesRegex("(.*\n)*--\nmirt::\\(anonymous namespace\\)::TraceFromHere"
                         "\\(\\)\n\t[^\n]*" +
                         std::string(kThisFile) + "\n(.*\n?)*")));
  // Traced once before: the files stay open, so a trace from another call site is whole.
  EXPECT_EXIT(
      {
        TraceFromHere();
        NoFreeDescriptors none;
        Report(TraceFromElsewhere());
      },
      ::testing::ExitedWithCode(0),
      MatchesRegex("mirt::\\(anonymous namespace\\)::TraceFromElsewhere(\\[abi:cxx11\\])?\\(\\)\n\t"
                   "[^\n]*" +
                   std::string(kThisFile) + "\n(.*\n?)*"));
}

// The walk's threads log at once; one symboliser serves them all. Every trace comes out whole,
// the same from every thread. Run under ThreadSanitizer.
TEST(StackTraceTest, ConcurrentTracesAreWhole) {
  constexpr int kThreads = 8;
  std::vector<std::string> traces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&traces, t] {
      for (int i = 0; i < 5; ++i) traces[t] = TraceFromElsewhere();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(
      traces[0],
      MatchesRegex("mirt::\\(anonymous namespace\\)::TraceFromElsewhere(\\[abi:cxx11\\])?\\(\\)\n\t"
                   "[^\n]*" +
                   std::string(kThisFile) + "\n(.*\n?)*"));
  for (const std::string& trace : traces) EXPECT_EQ(trace, traces[0]);
}

}  // namespace
}  // namespace mirt
