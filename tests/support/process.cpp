/*
 * Spawns a child program, reads its output through a pipe and reaps it. A positive pid_ means the
 * child has not been reaped yet; Running and Wait set it to -1 once waitpid has collected it, so a
 * later Stop cannot signal a reused number. To learn when a child listens, the socket inodes in
 * its /proc network tables are matched with the links of its open descriptors, and StartListening
 * tries again on another port when that does not happen in time.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mirt::test_support {
namespace {

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are used. The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The inodes of the sockets listening on `port` in the network namespace of `pid`.
std::vector<std::string> ListeningInodes(pid_t pid, int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The local address is hexadecimal with the port after the last colon: "0100007F:1F90" gives
      // 0x1F90, port 8080.
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// The tables cover the whole network namespace, so a listening port alone could belong to another
// process. A descriptor linking to one of the inodes shows that this child holds the socket.
bool HoldsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    // readlink adds no terminating null, hence the length below. Longer paths are cut, which does
    // not matter because only the short socket links are compared.
    char target[64];
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    for (const std::string& inode : inodes) found = found || link == "socket:[" + inode + "]";
  }
  ::closedir(fds);
  return found;
}

}  // namespace

Process::Process(const Launch& launch) {
  std::vector<std::string> argv = launch.argv;
  // An unset environment makes the child inherit this process's variables, while a set but empty
  // one gives it none.
  std::vector<std::string> environment = launch.environment.value_or(std::vector<std::string>());
  std::vector<char*> arg_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out[2] = {-1, -1};
  if (launch.pipe_stdout && ::pipe(out) == 0) {
    // The actions run in the child in this order: the write end must become stdout before the
    // pipe's own descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
  }
  if (!launch.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (::posix_spawn(&pid_, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                    launch.environment ? env_pointers.data() : environ) != 0) {
    // With -1, Running reports false and Stop sends no signal.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or ReadLine and ReadAll would never see the
  // end of the output after the child exits.
  if (out[1] >= 0) ::close(out[1]);
  if (out[0] >= 0) output_ = ::fdopen(out[0], "r");
}

Process::~Process() {
  if (pid_ > 0) Stop(SIGKILL);
  if (output_ != nullptr) std::fclose(output_);
}

// Keeps the newline, so an empty result means end of output or no pipe, and a line without one was
// cut by the end.
std::string Process::ReadLine() {
  if (output_ == nullptr) return "";
  std::string line;
  for (int c; (c = std::fgetc(output_)) != EOF;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

std::string Process::ReadAll() {
  std::string text;
  if (output_ == nullptr) return text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, output_)) > 0;) text.append(chunk, n);
  return text;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  // Zero means the child still runs. Otherwise it has been reaped here, and a later Wait returns
  // the status kept in status_.
  if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int Process::Stop(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
  return Wait();
}

int Process::Wait() {
  if (pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status_;
}

bool Process::WaitUntilListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Running ends the wait as soon as the child exits. The deadline is checked after the look at
  // the sockets, so even a limit of zero gets one look.
  while (Running()) {
    if (HoldsSocket(pid_, ListeningInodes(pid_, port))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The port is only known to be free until the close; another process can take it before the child
// binds it, which is why StartListening makes several attempts.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::unique_ptr<Process> StartListening(const std::function<Launch(int port)>& make, int& port,
                                        int attempts, std::chrono::milliseconds limit) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = FreeLoopbackPort();
    auto process = std::make_unique<Process>(make(port));
    if (process->WaitUntilListening(port, limit)) return process;
    // Ended (the port was lost) or too slow: kill it and try another port.
  }
  return nullptr;
}

}  // namespace mirt::test_support
