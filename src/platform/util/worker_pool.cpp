#include "platform/util/worker_pool.h"

#include <deque>
#include <system_error>
#include <thread>

namespace mirt::util {

struct WorkerPool::State {
  State(std::size_t max, std::chrono::milliseconds idle) : max_threads(max), idle_for(idle) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_for;
  std::mutex mutex;
  std::condition_variable wake;   // a task was given to a free thread, or the pool ends
  std::condition_variable ended;  // a thread ended
  // Every task here has a free thread that will take it: there are never more of them than
  // `free`.
  std::deque<Task> given;
  std::size_t threads = 0;
  std::size_t free = 0;  // threads waiting for a task, those already given one included
  bool closing = false;
};

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_for)
    : state_(std::make_shared<State>(max_threads, idle_for)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [this] { return state_->threads == 0; });
}

WorkerPool& WorkerPool::Shared() {
  // Threads end after some seconds without work, so an idle process keeps none for long;
  // the bound only keeps a flood of scrapes from taking every thread the system has.
  static WorkerPool* const pool = new WorkerPool(512, std::chrono::seconds(10));
  return *pool;
}

bool WorkerPool::TrySubmit(Task& task) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closing) return false;
  if (s.free > s.given.size()) {
    s.given.push_back(std::move(task));
    s.wake.notify_one();
    return true;
  }
  if (s.threads >= s.max_threads) return false;
  // The new thread takes the task from the queue, once this lock is let go; a free thread
  // may take it first, and then the new one is free.
  s.given.push_back(std::move(task));
  ++s.free;
  ++s.threads;
  try {
    std::thread(Work, state_).detach();
  } catch (const std::system_error&) {
    task = std::move(s.given.back());
    s.given.pop_back();
    --s.free;
    --s.threads;
    return false;
  }
  return true;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void WorkerPool::Work(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait_for(lock, s.idle_for, [&s] { return !s.given.empty() || s.closing; });
    --s.free;
    // A task given to this thread is taken even as the pool ends: its caller counts on it.
    if (s.given.empty()) break;
    Task task = std::move(s.given.front());
    s.given.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits
    lock.lock();
    ++s.free;
  }
  --s.threads;
  s.ended.notify_all();
}

void WorkerPool::Group::Start(Task task) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  Task counted = [this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // before the waiter may go
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  };
  pool_.Run(std::move(counted));
}

void WorkerPool::Group::Wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace mirt::util
