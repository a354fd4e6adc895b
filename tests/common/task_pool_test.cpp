#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vlm {
namespace {

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&, released] {
      ++blocked;
      released.wait();
    });
  }
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(TaskPool, IdleWorkersEndAndDestructorWaitsForQueuedWork) {
  std::atomic<int> done{0};
  {
    TaskPool pool(std::chrono::milliseconds(10));
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(SerialQueues, KeepsSubmissionOrderPerKeyUnderConcurrency) {
  TaskPool pool;
  SerialQueues queues(pool);
  std::mutex mutex;
  std::map<std::string, std::vector<int>> seen;
  constexpr int kPerKey = 500;
  std::atomic<int> finished{0};
  for (int i = 0; i < kPerKey; ++i) {
    for (const char* key : {"a", "b", "c"}) {
      queues.submit(key, [&, key, i] {
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(mutex);
        seen[key].push_back(i);
        ++finished;
      });
    }
  }
  while (finished.load() < 3 * kPerKey) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A key's runner still clears its entry after its last task: the queues
  // must outlive it.
  pool.shutdown();
  for (const auto& [key, order] : seen) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kPerKey));
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(order[i], i) << key;
  }
}

}  // namespace
}  // namespace vlm
