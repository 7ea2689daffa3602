// Threads that live across the tasks given to them. A task goes at once to a thread that
// is free, or to a new one while the pool is below its bound; a thread free for longer
// than the idle time ends. Nothing waits in a queue: when no thread can take a task (the
// bound is reached, or the system has no thread to give), the caller is told so and runs
// the task itself. So a task that waits for tasks it gave out never waits for one that
// has no thread, however deep the nesting.
//
// Thread safety: every member may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace mirt::util {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_for);
  // Waits for the tasks under way; a free thread ends at once.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the process; never destroyed.
  static WorkerPool& Shared();

  // False when no thread takes `task`: it has not run, and `task` (and `then`) are left as
  // they were. `then`, when given, runs on the same thread after `task`, once that thread is
  // free again: what tells a waiter that the work is done goes there, so that a task the
  // waiter gives next finds the thread free instead of making another.
  bool TrySubmit(Task& task, Task* then = nullptr);
  // Runs `task`, then `then`, on a thread of the pool, or here when none takes them.
  void Run(Task task, Task then = nullptr) {
    if (TrySubmit(task, &then)) return;
    task();
    if (then) then();
  }

  std::size_t threads() const;       // those alive, busy or free
  std::size_t free_threads() const;  // those waiting for a task

  // Tasks given out together and waited for together. A task no thread takes runs in
  // Start, in the caller.
  class Group {
   public:
    explicit Group(WorkerPool& pool) : pool_(pool) {}
    ~Group() { Wait(); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void Start(Task task);
    // Until every task started so far has returned.
    void Wait();

   private:
    WorkerPool& pool_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
  };

 private:
  struct Worker;
  struct State;
  static void Work(std::shared_ptr<State> state, Task* first, Task* first_then);

  // Shared with the threads, which may still unlock its mutex once the pool is gone.
  std::shared_ptr<State> state_;
};

}  // namespace mirt::util
