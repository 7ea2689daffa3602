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
  Task then;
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

bool WorkerPool::TrySubmit(Task& task, Task* then) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closing) return false;
  if (!s.free.empty()) {
    const std::shared_ptr<Worker> worker = std::move(s.free.back());
    s.free.pop_back();
    worker->task = std::move(task);
    if (then != nullptr) worker->then = std::move(*then);
    worker->given = true;
    // Woken once the lock is let go, so that it does not wake only to wait for the lock.
    lock.unlock();
    worker->wake.notify_one();
    return true;
  }
  if (s.threads >= s.max_threads) return false;
  auto first = std::make_unique<Task>(std::move(task));
  auto first_then = std::make_unique<Task>(then != nullptr ? std::move(*then) : Task());
  try {
    std::thread(Work, state_, first.get(), first_then.get()).detach();
  } catch (const std::system_error&) {
    task = std::move(*first);
    if (then != nullptr) *then = std::move(*first_then);
    return false;
  }
  first.release();  // the new thread's now
  first_then.release();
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

void WorkerPool::Work(std::shared_ptr<State> state, Task* first, Task* first_then) {
  State& s = *state;
  Task then;
  {
    std::unique_ptr<Task> task(first);
    std::unique_ptr<Task> owned_then(first_then);
    (*task)();
    then = std::move(*owned_then);
  }
  const auto me = std::make_shared<Worker>();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.free.push_back(me);
    if (then) {
      // Free already: a task given meanwhile waits only for this.
      lock.unlock();
      then();
      then = nullptr;
      lock.lock();
    }
    me->wake.wait_for(lock, s.idle_for, [&] { return me->given || s.closing; });
    // A task given to this thread is taken even as the pool ends: its caller counts on it.
    if (!me->given) {
      s.free.erase(std::find(s.free.begin(), s.free.end(), me));
      break;
    }
    me->given = false;
    Task task = std::move(me->task);
    then = std::move(me->then);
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
  // Counted off once the thread that ran it is free again, so that the waiter's next tasks
  // find it free.
  Task counted = [this] {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  };
  pool_.Run(
      [task = std::move(task)]() mutable {
        task();
        task = nullptr;  // before the waiter may go
      },
      std::move(counted));
}

void WorkerPool::Group::Wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace mirt::util
