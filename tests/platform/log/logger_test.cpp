/*
 * Checks what the structured logger writes, by running entries through real loggers and comparing
 * the recorded text with exact lines. A test fills in log options, the fixture points them at
 * in-memory records and a fake clock, and the test then reads the records back. Tests that need
 * destinations of their own build the logger directly, since the fixture's helper replaces the
 * ones it is given. Later tests cover thinning, panics and fatal entries, failing destinations,
 * memory kept by stack traces, and many threads writing at once. The expected strings depend on
 * the fixed start time and, for callers and traces, on source line numbers taken at run time.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fake_clock.h"
#include "support/recording_sink.h"

// Outside the namespace mirt::log on purpose: stack traces leave out the log library's frames
// by their namespace, and this file's frames must show.
namespace mirt {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// JSON has no number for infinity, so the first test expects these values as the strings "+Inf"
// and "-Inf".
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2023-11-14T22:13:20.123456789Z
constexpr std::int64_t kT0 = 1'700'000'000'123'456'789;

// Builds the short caller form, which keeps the last directory and the file name. The line comes
// from the same location object the test hands to the logger, so moving code about does not break
// the expectation.
std::string Caller(const log::SourceLocation& at) {
  return "log/logger_test.cpp:" + std::to_string(at.line());
}

// Loggers are locals of the test bodies, so they are gone before the records and the clock held
// here are destroyed.
class LoggerTest : public ::testing::Test {
 protected:
  // A logger from `options` writing to out_ and errors_, on the fake clock.
  log::Logger Make(log::Options options) {
    // Destinations that came with the options are dropped, the startup ones included, so entries
    // reach the records and nothing else. A sink added before calling this helper would be lost.
    options.outputs.clear();
    options.outputs.push_back(test_support::RecordTo(out_));
    options.error_outputs.clear();
    options.error_outputs.push_back(test_support::RecordTo(errors_));
    // With the clock fixed at kT0 the time part of an entry can be compared as exact text.
    options.clock = clock_.AsFunction();
    return log::Logger(std::move(options));
  }

  // With no other part named, an entry is just {"msg":"..."} plus its fields, which keeps the
  // expected lines short.
  static log::Options MessageOnly() {
    log::Options options;
    options.encoder.message_key = "msg";
    return options;
  }

  test_support::SinkRecord out_;
  test_support::SinkRecord errors_;
  test_support::FakeClock clock_{kT0};
};

TEST_F(LoggerTest, StartupLoggerWritesExactJsonLines) {
  const log::Logger logger = Make(log::StartupOptions());
  // A joined error should give both its text, "a; b", and a list of its causes; the plain error
  // below should give its text alone, with no errorCauses.
  const util::Error joined = util::Error::Join({util::Error("a"), util::Error("b")}, "; ");
  const util::Error single("connection refused");

  // Leaves no line: the comparison below lists exactly two, the info and the warning.
  logger.Debug("below the level");
  // Taken once and passed to both calls, so that both entries report this line and not the lines
  // of the calls.
  const auto at = log::SourceLocation::current();
  // One field of each kind, with values at the edges: the largest unsigned 64-bit number must keep
  // all its digits, and the raw JSON loses its optional blanks but not the one inside the string
  // "x y".
  logger.Info("scrape \"done\"\n",
              {log::String("vhost", "default"), log::Int("n", -3),
               log::Uint("u", std::numeric_limits<std::uint64_t>::max()),
               log::Float("nan", std::numeric_limits<double>::quiet_NaN()), log::Float("inf", kInf),
               log::Float("ninf", -kInf), log::Float("f", 0.25), log::Bool("ok", true),
               log::Err(joined), log::Json("j", R"({"a": [1, "x y"]})")},
              at);
  logger.Warn("w", {log::Err(single)}, at);

  // The time is seconds as a double. Near 1.7e9 doubles lie about 2.4e-7 apart, so .123456789
  // comes out as .1234567, the shortest digits that still identify the value.
  EXPECT_THAT(out_.Lines(),
              ::testing::ElementsAre(
                  R"({"level":"info","ts":1700000000.1234567,"caller":")" + Caller(at) +
                      R"(","msg":"scrape \"done\"\n","vhost":"default","n":-3,)"
                      R"("u":18446744073709551615,"nan":"NaN","inf":"+Inf","ninf":"-Inf",)"
                      R"("f":0.25,"ok":true,"error":"a; b",)"
                      R"("errorCauses":[{"error":"a"},{"error":"b"}],"j":{"a":[1,"x y"]}})",
                  R"({"level":"warn","ts":1700000000.1234567,"caller":")" + Caller(at) +
                      R"(","msg":"w","error":"connection refused"})"));
  // This record receives reports of failed writes, and none failed.
  EXPECT_EQ(errors_.text, "");
}

TEST_F(LoggerTest, ErrorEntriesCarryTheCallersStackTrace) {
  const log::Logger logger = Make(log::StartupOptions());
  logger.Error("failed", {log::Int("n", 1)});
  // Must stay directly below the Error call: the expected caller and the first frame's line are
  // both computed from it.
  const int line = __LINE__ - 1;

  const std::string entry = out_.text;
  const std::string head =
      R"({"level":"error","ts":1700000000.1234567,"caller":"log/logger_test.cpp:)" +
      std::to_string(line) + R"(","msg":"failed","n":1,"stacktrace":")";
  ASSERT_THAT(entry, StartsWith(head));
  ASSERT_THAT(entry, ::testing::EndsWith("\"}\n"));
  // Cuts the head and the last three characters, which are the closing quote, the brace and the
  // newline, leaving the escaped trace.
  const std::string trace = entry.substr(head.size(), entry.size() - head.size() - 3);
  // Frames are "function\n\tfile:line", JSON-escaped; the first is this test's body.
  EXPECT_THAT(trace, StartsWith("mirt::(anonymous namespace)::LoggerTest_"
                                "ErrorEntriesCarryTheCallersStackTrace_Test::TestBody()\\n\\t"));
  // Isolates the first frame. The inner search finds the escaped newline and tab after the
  // function name; the outer one starts one character later and so stops at the next escaped
  // newline, which ends the file and line.
  EXPECT_THAT(trace.substr(0, trace.find("\\n", trace.find("\\n\\t") + 1)),
              ::testing::EndsWith("logger_test.cpp:" + std::to_string(line)));
  // The logger's own frames lie between the capture and this test, and must have been left out.
  EXPECT_THAT(trace, Not(HasSubstr("mirt::log::")));
  // Frames without a source location (the program's entry point) have no empty one.
  EXPECT_THAT(trace, Not(HasSubstr("\\t:")));
}

TEST_F(LoggerTest, PartNamesAndForms) {
  // POSIX writes the offset with its sign reversed, so -02:30 means east of UTC. 22:13:20 UTC thus
  // becomes 00:43:20 on the following day, which also shows that the date is local. The zone
  // applies to the whole process, hence the reset at the end of the test.
  ASSERT_EQ(::setenv("TZ", "<+0230>-02:30", 1), 0);  // UTC+02:30
  ::tzset();
  const auto at = log::SourceLocation::current();
  // The wanted text includes the line ending, so it is compared with the raw record and not with
  // split lines.
  struct Case {
    std::function<void(log::Options&)> configure;
    std::string want;
  };
  // Names four parts but gives no form, so that a case can switch on the one part it is about.
  const auto keys = [](log::Options& o) {
    o.encoder.level_key = "L";
    o.encoder.time_key = "T";
    o.encoder.caller_key = "C";
    o.encoder.message_key = "M";
  };
  const Case cases[] = {
      // A part without its form is left out.
      {[&](log::Options& o) { keys(o); }, R"({"M":"m"})"
                                          "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.level_form = log::LevelForm::kCapital;
       },
       R"({"L":"WARN","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.level_form = log::LevelForm::kColor;
       },
       R"({"L":"\u001b[33mwarn\u001b[0m","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.level_form = log::LevelForm::kCapitalColor;
       },
       R"({"L":"\u001b[33mWARN\u001b[0m","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         // Written as an integer, so all nineteen digits survive, unlike the forms that go through
         // a double.
         o.encoder.time_form = log::TimeForm::kNanos;
       },
       R"({"T":1700000000123456789,"M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         // Milliseconds as a double: near 1.7e12 the spacing is about 0.00024, so .456789 shortens
         // to .4568.
         o.encoder.time_form = log::TimeForm::kMillis;
       },
       R"({"T":1700000000123.4568,"M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         // Three decimals and an offset without a colon; the two forms after it write the offset
         // with a colon and have no decimals or nine.
         o.encoder.time_form = log::TimeForm::kIso8601;
       },
       R"({"T":"2023-11-15T00:43:20.123+0230","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.time_form = log::TimeForm::kRfc3339;
       },
       R"({"T":"2023-11-15T00:43:20+02:30","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.time_form = log::TimeForm::kRfc3339Nano;
       },
       R"({"T":"2023-11-15T00:43:20.123456789+02:30","M":"m"})"
       "\n"},
      {[&](log::Options& o) {
         keys(o);
         // The full form is the path just as the compiler recorded it, so the expectation takes it
         // from the same location.
         o.encoder.caller_form = log::CallerForm::kFull;
       },
       R"({"C":")" + std::string(at.file_name()) + ":" + std::to_string(at.line()) +
           R"(","M":"m"})"
           "\n"},
      {[&](log::Options& o) {
         keys(o);
         o.encoder.caller_form = log::CallerForm::kShort;
         // Switching the caller off wins over a key and a form that are both set.
         o.disable_caller = true;
       },
       R"({"M":"m"})"
       "\n"},
      // Every part, in its fixed order, with another line ending.
      {[&](log::Options& o) {
         keys(o);
         o.encoder.level_form = log::LevelForm::kLowercase;
         o.encoder.time_form = log::TimeForm::kEpoch;
         o.encoder.caller_form = log::CallerForm::kShort;
         o.encoder.line_ending = "\r\n";
       },
       R"({"L":"warn","T":1700000000.1234567,"C":")" + Caller(at) +
           R"(","M":"m"})"
           "\r\n"},
      {[&](log::Options& o) { o.encoder.line_ending = ""; }, "{}\n"},
  };
  // Each case starts from default options. The last one names no key at all, so even the message
  // is left out and the object is empty.
  for (const Case& c : cases) {
    log::Options options;
    c.configure(options);
    // The loggers of all cases write to the same record, so the previous case's text has to go
    // first.
    out_.text.clear();
    Make(std::move(options)).Warn("m", {}, at);
    EXPECT_EQ(out_.text, c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LoggerTest, ConsoleLayout) {
  log::Options options = log::StartupOptions();
  options.encoding = log::Encoding::kConsole;
  // The field is attached to a child logger, and must come before the fields given with the entry
  // itself.
  const log::Logger logger = Make(std::move(options)).With({log::String("vhost", "v")});
  const util::Error joined = util::Error::Join({util::Error("a"), util::Error("b")}, "; ");
  const auto at = log::SourceLocation::current();

  // The console form puts a blank after colons and commas, but the comma inside the string "x, y"
  // must stay as it is.
  logger.Info("scrape \"done\"", {log::Err(joined), log::Json("j", R"({"a":[1,"x, y"]})")}, at);
  log::Options bare = log::StartupOptions();
  bare.encoding = log::Encoding::kConsole;
  // The caller comes from the location passed in, while the trace is taken from the real stack.
  Make(std::move(bare)).Error("failed", {}, at);

  const std::string prefix = "1.7000000001234567e+09\t";
  const std::vector<std::string> lines = out_.Lines();
  // Two entries, then at least one frame of two lines. The trace goes on to frames whose number
  // depends on the test runner, so the total is not fixed; the assertion guards the indexing
  // below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            prefix + "info\t" + Caller(at) +
                "\tscrape \"done\"\t"
                R"({"vhost": "v", "error": "a; b", )"
                R"("errorCauses": [{"error": "a"}, {"error": "b"}], "j": {"a": [1, "x, y"]}})");
  // No fields: no object; the trace follows on the next lines, unescaped.
  EXPECT_EQ(lines[1], prefix + "error\t" + Caller(at) + "\tfailed");
  EXPECT_THAT(lines[2], StartsWith("mirt::(anonymous namespace)::LoggerTest_ConsoleLayout"));
  EXPECT_THAT(lines[3], StartsWith("\t"));
}

TEST_F(LoggerTest, FieldsComeInitialThenChildrenThenOwn) {
  log::Options options = MessageOnly();
  // Initial values are given as JSON text, so a string brings its own quotes. They are listed b
  // before a, yet expected in the order of their names.
  options.initial_fields = {{"b", R"("x")"}, {"a", "1"}};
  const log::Logger root = Make(std::move(options));
  // With returns a new logger and leaves its source as it was; the root's own entry below must
  // show neither vhost nor app.
  const log::Logger child = root.With({log::String("vhost", "v")}).With({log::String("app", "p")});

  child.Info("m", {log::Int("n", 2)});
  root.Info("m");
  child.With({}).Info("m");

  EXPECT_THAT(out_.Lines(),
              ::testing::ElementsAre(R"({"msg":"m","a":1,"b":"x","vhost":"v","app":"p","n":2})",
                                     R"({"msg":"m","a":1,"b":"x"})",
                                     R"({"msg":"m","a":1,"b":"x","vhost":"v","app":"p"})"));
}

TEST_F(LoggerTest, LevelsAndWhenTracesAreTaken) {
  struct Case {
    bool development;
    bool disable_stacktrace;
    log::Level min;
    std::vector<bool> written;  // debug, info, warn, error
    std::vector<bool> traced;
  };
  // Traces start at error, or at warn in development, and switching them off wins over
  // development. The columns run debug, info, warn, error.
  const Case cases[] = {
      {false, false, log::Level::kInfo, {false, true, true, true}, {false, false, false, true}},
      {true, false, log::Level::kDebug, {true, true, true, true}, {false, false, true, true}},
      {true, true, log::Level::kWarn, {false, false, true, true}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    log::Options options = MessageOnly();
    // A trace needs a name to appear in the entry, and the search below looks for this one.
    options.encoder.stacktrace_key = "trace";
    options.development = c.development;
    options.disable_stacktrace = c.disable_stacktrace;
    options.level = c.min;
    const log::Logger logger = Make(std::move(options));
    out_.text.clear();
    logger.Debug("0");
    logger.Info("1");
    logger.Warn("2");
    logger.Error("3");
    const std::vector<std::string> lines = out_.Lines();
    // Counts the lines consumed so far. Each message is the index of its level, so a line can be
    // matched to its column even when lower levels were left out.
    std::size_t next = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!c.written[i]) continue;
      ASSERT_LT(next, lines.size());
      const std::string& line = lines[next++];
      EXPECT_THAT(line, StartsWith(R"({"msg":")" + std::to_string(i) + "\""));
      EXPECT_EQ(line.find(R"("trace":")") != std::string::npos, c.traced[i]) << line;
    }
    // No line may be left over, which would be an entry written against the table.
    EXPECT_EQ(next, lines.size());
  }
}

TEST_F(LoggerTest, ThinningCountsPerLevelAndMessageWithinOneSecond) {
  log::Options options = MessageOnly();
  // The first two of a kind are written, then every third. Info "same" therefore passes at 1, 2, 5
  // and 8 and is dropped at 3, 4, 6, 7, 9 and 10, while the Warn and "other" have counts of their
  // own and pass as firsts.
  options.sampling = log::SamplingOptions{2, 3};
  const log::Logger logger = Make(std::move(options));

  for (int i = 1; i <= 10; ++i) {
    logger.Info("same", {log::Int("i", i)});
    if (i == 3) logger.Warn("same", {log::Int("i", i)});  // a level of its own
    if (i == 4) logger.Info("other", {log::Int("i", i)});
    clock_.Advance(std::chrono::milliseconds(99));
  }
  // 990 ms have passed since the window opened; at 1 s a new one opens.
  clock_.Set(kT0 + 1'000'000'000);
  logger.Info("same", {log::Int("i", 11)});

  EXPECT_THAT(out_.Lines(),
              ::testing::ElementsAre(R"({"msg":"same","i":1})", R"({"msg":"same","i":2})",
                                     R"({"msg":"same","i":3})", R"({"msg":"other","i":4})",
                                     R"({"msg":"same","i":5})", R"({"msg":"same","i":8})",
                                     R"({"msg":"same","i":11})"));
  // The third Info "same" was dropped; the Warn "same" beside it is the one written.
  EXPECT_THAT(out_.Lines()[2], HasSubstr("\"i\":3"));
}

TEST_F(LoggerTest, ThereafterZeroDropsTheRestOfTheWindow) {
  log::Options options = MessageOnly();
  // One entry passes, and a zero for the rest means none of the others does, so five calls leave
  // one line.
  options.sampling = log::SamplingOptions{1, 0};
  const log::Logger logger = Make(std::move(options));
  for (int i = 0; i < 5; ++i) logger.Info("m");
  EXPECT_EQ(out_.Lines().size(), 1u);
}

TEST_F(LoggerTest, PanicWritesFlushesThenReturnsItsReport) {
  const log::Logger logger = Make(log::StartupOptions());
  // The call returns a report instead of ending anything itself; what follows is up to the caller.
  const log::PanicReport panic =
      logger.Panic("unable to fetch vhosts", {log::String("vhost", "v")});
  EXPECT_EQ(panic.message, "unable to fetch vhosts");
  EXPECT_THAT(panic.stack_trace, StartsWith("mirt::(anonymous namespace)::"
                                            "LoggerTest_PanicWritesFlushesThenReturnsItsReport"));
  EXPECT_THAT(out_.text, StartsWith(R"({"level":"panic",)"));
  EXPECT_THAT(out_.text, HasSubstr(R"("msg":"unable to fetch vhosts","vhost":"v","stacktrace":")"));
  // The entry must have been pushed out to the destination, once, before the report is handed
  // back.
  EXPECT_EQ(out_.syncs, 1);
}

TEST_F(LoggerTest, PanicAndFatalTakeEffectEvenWhenNotWritten) {
  log::Options thinned = MessageOnly();
  // Zero first and zero thereafter lets nothing through, so this panic is dropped by thinning, the
  // next one by its level.
  thinned.sampling = log::SamplingOptions{0, 0};
  log::Options high = MessageOnly();
  high.level = log::Level::kFatal;
  struct Exited {
    int status;
  };
  // Stands in for the end of the process: throwing gives control back to the test and carries the
  // status along.
  high.exit = [](int status) { throw Exited{status}; };
  const log::Logger logger = Make(std::move(high));
  // The report, with where the panic came from, is what the caller ends its activity with.
  for (const log::PanicReport& panic :
       {Make(std::move(thinned)).Panic("p"), logger.Panic("p"), log::Logger().Panic("p")}) {
    EXPECT_EQ(panic.message, "p");
    EXPECT_THAT(panic.stack_trace, StartsWith("mirt::(anonymous namespace)::LoggerTest_Panic"));
  }
  // None of the panics was written, although each one gave its report.
  EXPECT_EQ(out_.text, "");

  try {
    logger.Fatal("crash webserver", {log::Err(util::Error("listen tcp :80: bind"))});
    FAIL() << "Fatal returned";
  } catch (const Exited& exited) {
    EXPECT_EQ(exited.status, 1);
  }
  EXPECT_EQ(out_.Lines(), std::vector<std::string>{
                              R"({"msg":"crash webserver","error":"listen tcp :80: bind"})"});
  // The record is shared with the panics above, so this also shows that entries left unwritten
  // caused no flush.
  EXPECT_EQ(out_.syncs, 1);
}

TEST_F(LoggerTest, DPanicPanicsOnlyInDevelopment) {
  const log::Logger production = Make(MessageOnly());
  // Outside development the entry is still written, but there is no report for the caller to act
  // on.
  EXPECT_FALSE(production.DPanic("d").has_value());
  EXPECT_EQ(out_.text, R"({"msg":"d"})"
                       "\n");

  log::Options options = MessageOnly();
  options.development = true;
  const std::optional<log::PanicReport> panic = Make(std::move(options)).DPanic("d");
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->message, "d");
  EXPECT_THAT(panic->stack_trace, StartsWith("mirt::(anonymous namespace)::LoggerTest_DPanic"));
}

TEST_F(LoggerTest, FailingDestinationDoesNotStopTheOthers) {
  test_support::SinkRecord broken;
  broken.fail_with = "write /var/log/x: no space left on device";
  test_support::SinkRecord also_broken;
  also_broken.fail_with = "write /dev/full: bad file descriptor";
  log::Options options = MessageOnly();
  // The working destination stands between two failing ones, so an early stop at the first failure
  // would leave it empty. Building the logger directly keeps these sinks.
  options.outputs.push_back(test_support::RecordTo(broken));
  options.outputs.push_back(test_support::RecordTo(out_));
  options.outputs.push_back(test_support::RecordTo(also_broken));
  options.error_outputs.push_back(test_support::RecordTo(errors_));
  options.clock = clock_.AsFunction();
  log::Logger(std::move(options)).Info("m");

  EXPECT_EQ(out_.text, R"({"msg":"m"})"
                       "\n");
  // Both failures are reported in a single line, in the order of the outputs and stamped with the
  // clock's time in UTC.
  EXPECT_EQ(errors_.text,
            "2023-11-14T22:13:20.123456789Z write error: write /var/log/x: no space left on "
            "device; write /dev/full: bad file descriptor\n");
}

TEST_F(LoggerTest, OddInputIsWrittenNotRejected) {
  const log::Logger logger = Make(MessageOnly());
  // One mebibyte, far longer than an ordinary entry, to make the buffer grow. The message is a
  // byte that is not valid UTF-8 and must come out as the replacement character.
  const std::string big(1 << 20, 'x');
  logger.Info("\xff", {log::String("", ""), log::Json("j", ""), log::Json("k", " [ ] "),
                       log::String("big", big)});
  EXPECT_EQ(out_.text, R"({"msg":"\ufffd","":"","j":null,"k":[],"big":")" + big + "\"}\n");
  out_.text.clear();
  logger.Info("after");  // the grown buffer was given back, the next entry is whole
  EXPECT_EQ(out_.text, R"({"msg":"after"})"
                       "\n");
}

// The process's anonymous memory: what it allocated for itself. Unlike the resident set it
// leaves out the pages of files it maps, such as the debug information a trace reads, which
// come and go with the page cache and with which parts a trace happens to read.
long AnonymousKiB() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    // The prefix is ten characters long. Reading the number skips the blanks after it and stops
    // before the unit.
    if (line.rfind("Anonymous:", 0) == 0) return std::stol(line.substr(10));
  }
  // Also reached when the file cannot be opened: the test is marked as failed, and zero is
  // returned so that it can run on.
  ADD_FAILURE() << "no Anonymous figure in /proc/self/smaps_rollup";
  return 0;
}

// Each walk of the exporter runs, and logs, on a new thread. A symboliser that kept what it
// read per thread (as the backtrace library did: megabytes of symbol table each) grows the
// process with every walk. The first trace pays for the symboliser's own start (the program's
// file opened, its function names), so the figure is taken after it.
TEST_F(LoggerTest, TracesFromShortLivedThreadsKeepNoMemoryPerThread) {
  const log::Logger logger = Make(log::StartupOptions());
  // A plain int is enough, because each thread is joined before the next one starts or the value
  // is read.
  int written = 0;
  const auto error_on_new_thread = [&] {
    std::thread([&] {
      logger.Error("failed");
      ++written;  // not a tail call: this frame stays in the trace
    }).join();
  };
  error_on_new_thread();
  const long before = AnonymousKiB();
  for (int i = 0; i < 10; ++i) error_on_new_thread();
  // Ten more threads may add less than 4 MiB together. Keeping even one megabyte per thread would
  // exceed that.
  EXPECT_LT(AnonymousKiB() - before, 4 * 1024);
  EXPECT_EQ(written, 11);
  // The traces are resolved as before, names and lines.
  EXPECT_THAT(out_.text, HasSubstr("TracesFromShortLivedThreadsKeepNoMemoryPerThread"));
  EXPECT_THAT(out_.text, HasSubstr("logger_test.cpp:"));
}

// Many threads writing through one logger and its children, to a file and to memory: every
// line arrives whole, and each thread's entries in its own order. Run under ThreadSanitizer.
TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  // mkstemp replaces the six X in place with a unique ending, so the string must be writable. The
  // descriptor is closed again because the sink opens the file by its path.
  std::string path = ::testing::TempDir() + "mirt-log-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  util::Result<log::SinkList> file = log::OpenSinks({path});
  ASSERT_TRUE(file.ok()) << file.error().text();

  log::Options options = MessageOnly();
  // The same entries go to the file and to memory, so the two can be compared afterwards.
  options.outputs = std::move(*file);
  options.outputs.push_back(test_support::RecordTo(out_));
  const log::Logger logger(std::move(options));
  log::Options sampled_options = MessageOnly();
  sampled_options.sampling = log::SamplingOptions{100, 100};
  test_support::SinkRecord sampled_out;
  sampled_options.outputs.push_back(test_support::RecordTo(sampled_out));
  // The fake clock stands still here, so the 4000 repeated entries fall into one thinning window.
  sampled_options.clock = clock_.AsFunction();
  const log::Logger sampled(std::move(sampled_options));

  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  // Long lines make it likelier that a torn or mixed write would show.
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop's counter changes while threads run, so it is copied. The rest is captured by
    // reference and outlives the threads, which are joined before the test goes on.
    threads.emplace_back([&, t] {
      const log::Logger child = logger.With({log::Int("thread", t)});
      for (int i = 0; i < kEntries; ++i) {
        child.Info("entry", {log::Int("i", i), log::String("pad", pad)});
        sampled.Info("repeated");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::ifstream in(path);
  std::stringstream file_text;
  file_text << in.rdbuf();
  // Equal texts mean that both destinations got the entries in the same order.
  EXPECT_EQ(file_text.str(), out_.text);
  const std::vector<std::string> lines = out_.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    // The scan just fetches the two numbers; the comparison below then rebuilds the line and
    // checks every character of it.
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"msg":"entry","thread":%d,"i":%d,)", &t, &i), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Within one thread the numbers must run 0, 1, 2 and so on, however the threads' lines are
    // mixed.
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line, R"({"msg":"entry","thread":)" + std::to_string(t) + R"(,"i":)" +
                        std::to_string(i) + R"(,"pad":")" + pad + "\"}");
  }
  // One window: 100, then every 100th of the 3900 others; a race at the window's opening may
  // lose a count or two, never admit a flood.
  const std::size_t admitted = sampled_out.Lines().size();
  // With no count lost the result is 100 + 3900 / 100 = 139, just under the upper bound.
  EXPECT_GE(admitted, 100u);
  EXPECT_LE(admitted, 140u);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace mirt
