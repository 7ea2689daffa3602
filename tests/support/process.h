// Child processes for the tests that run the real programs: started with posix_spawn, read
// through pipes, waited for on events (a line of output, a listening socket) within bounds,
// and killed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirt::test_support {

struct Launch {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  // Replaces the test's own environment when given.
  std::optional<std::vector<std::string>> environment = {};
  bool pipe_stdout = false;      // readable through ReadLine and ReadAll
  std::string stderr_path = {};  // the standard error goes to this file; empty: the test's
};

// One child process. Not thread safe.
class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();  // SIGKILL when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of the standard output, its "\n" included; "" at its end.
  std::string ReadLine();
  // The rest of the standard output.
  std::string ReadAll();

  // False once the process has ended (and then it is reaped).
  bool Running();
  // Sends `signal` and waits: the wait status.
  int Stop(int signal);
  int Wait();

  // Polls every 5 ms, for at most `limit`, until this process holds a listening TCP socket on
  // `port`; false when it ended first or the time ran out. A port that some other process
  // took never counts.
  bool WaitUntilListening(int port, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* output_ = nullptr;
};

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// Starts the process that `make` describes for a free loopback port and waits until it
// listens there. When it ends before that (another process took the port between its choice
// and the bind), tries again on another port, `attempts` times in all. Null when no attempt
// succeeded; `port` is the one in use.
std::unique_ptr<Process> StartListening(const std::function<Launch(int port)>& make, int& port,
                                        int attempts = 3,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace mirt::test_support
