#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vlm {
namespace {

// Submits `count` tasks that each count themselves in and wait for `released`.
void submit_waiting(TaskPool& pool, int count, const std::shared_future<void>& released, std::atomic<int>& started) {
  for (int i = 0; i < count; ++i) {
    pool.submit([&started, released] {
      ++started;
      released.wait();
    });
  }
}

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  submit_waiting(pool, 20, released, blocked);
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

size_t threads_of_this_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A burst of tasks that wait (pending connects) leaves a worker each behind;
// those beyond the floor end once idle, the floor stays for the next tasks.
TEST(TaskPool, AfterABurstIdleWorkersEndDownToTheFloor) {
  // ThreadSanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const size_t before = threads_of_this_process();
  TaskPool pool(std::chrono::milliseconds(50), 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  submit_waiting(pool, 40, released, started);
  while (started.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(threads_of_this_process(), before + 40);
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads_of_this_process() > before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(threads_of_this_process(), before + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // four idle periods more
  EXPECT_EQ(threads_of_this_process(), before + 2);
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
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
