#include "platform/util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"

namespace mirt::util {
namespace {

using std::chrono::milliseconds;

using test_support::Eventually;

TEST(ConcurrentWorkerPoolTest, ThreadsLiveAcrossRoundsAndRunTheirTasksAtOnce) {
  WorkerPool pool(16, std::chrono::seconds(60));
  constexpr int kTasks = 4;
  for (int round = 0; round < 5; ++round) {
    // Every task waits for all the others: they pass only if each has a thread of its own.
    std::barrier meet(kTasks + 1);
    WorkerPool::Group group(pool);
    for (int i = 0; i < kTasks; ++i) group.Start([&meet] { meet.arrive_and_wait(); });
    meet.arrive_and_wait();
    group.Wait();
    // A group is done only once the threads of its tasks are free again, so that the next
    // round finds them free and makes none.
    EXPECT_EQ(pool.free_threads(), pool.threads()) << "round " << round;
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kTasks)) << "round " << round;
  }
}

TEST(ConcurrentWorkerPoolTest, NestedGroupsFinishAtAnyBound) {
  // Gatherings wait for collectors that wait for their walk threads: however few threads
  // the pool may have, what no thread takes runs in the caller.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    WorkerPool pool(bound, std::chrono::seconds(60));
    std::atomic<int> ran{0};
    std::promise<void> finished;
    pool.Run([&] {
      WorkerPool::Group outer(pool);
      for (int i = 0; i < 4; ++i) {
        outer.Start([&] {
          WorkerPool::Group inner(pool);
          for (int j = 0; j < 4; ++j) inner.Start([&ran] { ++ran; });
          inner.Wait();
        });
      }
      outer.Wait();
      finished.set_value();
    });
    finished.get_future().wait();
    EXPECT_EQ(ran.load(), 16) << "bound " << bound;
    EXPECT_LE(pool.threads(), bound);
  }
}

TEST(ConcurrentWorkerPoolTest, AtTheBoundTheTaskIsLeftToTheCaller) {
  WorkerPool pool(1, std::chrono::seconds(60));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkerPool::Task busy = [released] { released.wait(); };
  ASSERT_TRUE(pool.TrySubmit(busy));

  bool ran = false;
  WorkerPool::Task second = [&ran] { ran = true; };
  EXPECT_FALSE(pool.TrySubmit(second));
  ASSERT_TRUE(second) << "the refused task was taken apart";
  second();
  EXPECT_TRUE(ran);
  release.set_value();
}

TEST(ConcurrentWorkerPoolTest, IdleThreadsEndAndTheNextTaskStartsOne) {
  WorkerPool pool(8, milliseconds(20));
  {
    WorkerPool::Group group(pool);
    for (int i = 0; i < 3; ++i) group.Start([] {});
  }
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  std::atomic<bool> ran{false};
  {
    WorkerPool::Group group(pool);
    group.Start([&ran] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
}

TEST(ConcurrentWorkerPoolTest, DestructionWaitsForTasksUnderWay) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    WorkerPool pool(2, std::chrono::seconds(60));
    pool.Run([&] {
      started.set_value();
      std::this_thread::sleep_for(milliseconds(30));
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace mirt::util
