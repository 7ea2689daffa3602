#include "platform/util/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace mirt::util {

// A thread waiting for a task; `State::mutex` guards it. Shared, so that the one who gives it
// a task may wake it once the lock is let go.
struct WorkerPool::Worker {
  std::condition_variable wake;
  Task task;
  bool given = false;
};

struct WorkerPool::State {
  State(std::size_t max, std::chrono::milliseconds idle) : max_threads(max), idle_for(idle) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_for;
  std::mutex mutex;
  std::condition_variable ended;  // a thread ended
  // The threads waiting for a task, the one that waited least last: it is given the next
  // task, so that few threads do the work and the others end when the idle time is over.
  std::vector<std::shared_ptr<Worker>> free;
  std::size_t threads = 0;
  bool closing = false;
};

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_for)
    : state_(std::make_shared<State>(max_threads, idle_for)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  for (const std::shared_ptr<Worker>& worker : state_->free) worker->wake.notify_one();
  state_->ended.wait(lock, [this] { return state_->threads == 0; });
}

WorkerPool& WorkerPool::Shared() {
  // A thread free for longer than a scrape interval of 15 s ends, so a process scraped that
  // often keeps its threads and one left alone gives them back soon; the bound only keeps a
  // flood of scrapes from taking every thread the system has.
  static WorkerPool* const pool = new WorkerPool(512, std::chrono::seconds(20));
  return *pool;
}

bool WorkerPool::TrySubmit(Task& task) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closing) return false;
  if (!s.free.empty()) {
    const std::shared_ptr<Worker> worker = std::move(s.free.back());
    s.free.pop_back();
    worker->task = std::move(task);
    worker->given = true;
    // Woken once the lock is let go, so that it does not wake only to wait for the lock.
    lock.unlock();
    worker->wake.notify_one();
    return true;
  }
  if (s.threads >= s.max_threads) return false;
  auto first = std::make_unique<Task>(std::move(task));
  try {
    std::thread(Work, state_, first.get()).detach();
  } catch (const std::system_error&) {
    task = std::move(*first);
    return false;
  }
  first.release();  // the new thread's now
  ++s.threads;
  return true;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkerPool::free_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->free.size();
}

void WorkerPool::Work(std::shared_ptr<State> state, Task* first) {
  State& s = *state;
  {
    std::unique_ptr<Task> task(first);
    (*task)();
  }
  const auto me = std::make_shared<Worker>();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.free.push_back(me);
    me->wake.wait_for(lock, s.idle_for, [&] { return me->given || s.closing; });
    // A task given to this thread is taken even as the pool ends: its caller counts on it.
    if (!me->given) {
      s.free.erase(std::find(s.free.begin(), s.free.end(), me));
      break;
    }
    me->given = false;
    Task task = std::move(me->task);
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits
    lock.lock();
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
